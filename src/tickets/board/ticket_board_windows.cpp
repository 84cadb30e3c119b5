/*
 * Holds the entries of six board sections in memory and answers what is shown, what is loaded and
 * whether more can be paged. Server pages go through applyPage to retain, which picks the window
 * from the entry's board order, lets the higher sequence win and removes the ticket from the other
 * windows; seed fills windows that are not live from cached records. These changes end in
 * invalidate, which drops two cached lists that the next reader rebuilds. Code that edits entries
 * through windowFor has to call invalidate itself.
 */
#include "tickets/board/ticket_board_windows.h"

#include <algorithm>

namespace trevix {

const RivuTicketBoardEntry* TicketBoardSectionWindow::find(const std::string& ticketId) const {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& entry) { return entry.ticket.id == ticketId; });
  return it == entries.end() ? nullptr : &*it;
}

void TicketBoardSectionWindow::retain(const std::string& ticketId, RivuTicketBoardEntry entry) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& held) { return held.ticket.id == ticketId; });
  // Replacing in place keeps the insertion position. Sequences are not compared here;
  // TicketBoardWindows::retain does that before it calls.
  if (it == entries.end()) {
    entries.push_back(std::move(entry));
  } else {
    *it = std::move(entry);
  }
}

void TicketBoardSectionWindow::erase(const std::string& ticketId) {
  std::erase_if(entries, [&](const auto& held) { return held.ticket.id == ticketId; });
}

bool TicketBoardSectionWindow::compare(const RivuTicketBoardEntry& a,
                                       const RivuTicketBoardEntry& b) {
  // Board orders are ASCII keys: byte order is code-unit order.
  if (a.boardOrder != b.boardOrder) return a.boardOrder < b.boardOrder;
  // The id breaks ties, so entries that share an order still have one fixed order under std::sort,
  // which is not stable.
  return a.ticket.id < b.ticket.id;
}

TicketBoardWindows::TicketBoardWindows(std::string projectId) : m_projectId(std::move(projectId)) {
  // windowFor indexes m_windows by sectionIndex, so that index must follow the order of kSections;
  // otherwise a lookup would return a window labelled with another section.
  for (std::size_t i = 0; i < kSections.size(); ++i) m_windows[i].section = kSections[i];
}

TicketBoardSectionWindow& TicketBoardWindows::windowFor(RivuTicketBoardSection section) {
  return m_windows[static_cast<std::size_t>(RivuSurfaceProjectionValues::sectionIndex(section))];
}

const TicketBoardSectionWindow& TicketBoardWindows::windowFor(
    RivuTicketBoardSection section) const {
  return m_windows[static_cast<std::size_t>(RivuSurfaceProjectionValues::sectionIndex(section))];
}

RivuTicketBoardSection TicketBoardWindows::sectionForStatus(RivuTicketStatus status) {
  switch (status) {
    case RivuTicketStatus::queued:
      return RivuTicketBoardSection::queued;
    case RivuTicketStatus::working:
    case RivuTicketStatus::merging:
    case RivuTicketStatus::validating:
    case RivuTicketStatus::previewing:
      return RivuTicketBoardSection::active;
    case RivuTicketStatus::selfReview:
      return RivuTicketBoardSection::review;
    case RivuTicketStatus::merged:
      return RivuTicketBoardSection::completed;
    case RivuTicketStatus::failed:
      return RivuTicketBoardSection::errors;
    default:
      return RivuTicketBoardSection::planned;
  }
}

std::optional<RivuTicketBoardEntry> TicketBoardWindows::entryFor(
    const std::string& ticketId) const {
  for (const TicketBoardSectionWindow& window : m_windows) {
    if (const RivuTicketBoardEntry* entry = window.find(ticketId)) return *entry;
  }
  return std::nullopt;
}

void TicketBoardWindows::retain(RivuTicketBoardEntry entry) {
  const std::optional<RivuTicketBoardSection> section =
      RivuSurfaceProjectionValues::sectionForOrder(entry.boardOrder);
  // An order that maps to no section leaves the windows untouched, including an entry already held
  // for the ticket.
  if (!section) return;
  // Looked up in all windows, since the ticket may have changed section. With 7 held, an incoming
  // 6 is dropped while 7 or 8 is stored.
  const std::optional<RivuTicketBoardEntry> existing = entryFor(entry.ticket.id);
  if (existing && entry.boardSequence < existing->boardSequence) return;
  // Copied before the move below, because the id is still needed once `entry` has been moved from.
  const std::string ticketId = entry.ticket.id;
  windowFor(*section).retain(ticketId, std::move(entry));
  dropFromOtherSections(*section, ticketId);
  invalidate();
}

void TicketBoardWindows::remove(const std::string& ticketId, std::optional<std::int64_t> sequence) {
  for (TicketBoardSectionWindow& window : m_windows) {
    const RivuTicketBoardEntry* entry = window.find(ticketId);
    // An entry at sequence 9 outlives a removal at 8 but not one at 9; with no sequence given, it
    // goes whatever its own is.
    if (!entry || (sequence && entry->boardSequence > *sequence)) continue;
    window.erase(ticketId);
  }
  invalidate();
}

// Matches windows by their `section` label and does not invalidate; retain does that afterwards,
// and another caller would have to do the same.
void TicketBoardWindows::dropFromOtherSections(RivuTicketBoardSection section,
                                               const std::string& ticketId) {
  for (TicketBoardSectionWindow& window : m_windows) {
    if (window.section != section) window.erase(ticketId);
  }
}

std::size_t TicketBoardWindows::applyPage(const RivuTicketBoardWindow& page) {
  std::size_t added = 0;
  for (const RivuTicketBoardChange& change : page.changes) {
    // Counted before retain, which would make the ticket held. A page of three tickets with one
    // already held gives 2.
    if (!entryFor(change.ticketId)) ++added;
    retain(change.entry);
  }
  TicketBoardSectionWindow& window = windowFor(page.section);
  window.loaded = true;
  window.live = true;
  window.exhausted = page.reachedEnd;
  // A page without a last order keeps the earlier cursor, so the paging position is not lost.
  if (page.lastBoardOrder) window.cursor = page.lastBoardOrder;
  invalidate();
  return added;
}

void TicketBoardWindows::replaceRanges(
    const std::vector<std::pair<RivuTicketBoardSection, std::vector<RivuTicketBoardWindow>>>&
        pagesBySection) {
  // All windows are emptied first, so a section with no pages in the argument ends empty and
  // unloaded. Without this, tickets that the pages no longer list would stay.
  for (TicketBoardSectionWindow& window : m_windows) {
    window.entries.clear();
    window.cursor.reset();
    window.loaded = false;
  }
  for (const auto& [section, pages] : pagesBySection) {
    // Page order matters: the last page of a section sets its `exhausted`, and the last one with
    // an order sets its cursor.
    for (const RivuTicketBoardWindow& page : pages) applyPage(page);
  }
  invalidate();
}

// Keeps entries, cursors and `loaded`, but lowers `live`, so seed may add to the windows again.
// Dropping the token means a page read still in flight no longer matches the window.
// `synchronizing` blocks canLoadMore until the caller lowers it, as no method here does.
void TicketBoardWindows::markProvisional() {
  failure = nullptr;
  awaitingConnection = false;
  for (TicketBoardSectionWindow& window : m_windows) {
    window.loadToken.reset();
    window.loading = false;
    window.live = false;
    window.pageError = nullptr;
    window.synchronizing = true;
  }
  invalidate();
}

void TicketBoardWindows::seed(
    const std::map<std::string, RivuTicketBoardEntry>& boardEntriesByTicketId,
    const std::vector<RivuReviewItem>& reviewItems, const std::vector<RivuTicket>& tickets) {
  std::unordered_map<std::string, const RivuReviewItem*> reviewItemOf;
  for (const RivuReviewItem& item : reviewItems) reviewItemOf[item.ticketId] = &item;
  for (const RivuTicket& ticket : tickets) {
    const auto entryIt = boardEntriesByTicketId.find(ticket.id);
    std::optional<RivuTicketBoardSection> section;
    if (entryIt != boardEntriesByTicketId.end()) {
      section = RivuSurfaceProjectionValues::sectionForOrder(entryIt->second.boardOrder);
    }
    if (!section) section = sectionForStatus(ticket.status);
    RivuTicketBoardEntry entry;
    if (entryIt != boardEntriesByTicketId.end()) {
      entry = entryIt->second;
    } else {
      entry.ticket = ticket;
      // Entries made here for one section share this order, so compare sorts them by ticket id.
      entry.boardOrder = RivuSurfaceProjectionValues::sectionStart(*section);
      const auto itemIt = reviewItemOf.find(ticket.id);
      if (itemIt != reviewItemOf.end() && (*section == RivuTicketBoardSection::completed ||
                                           *section == RivuTicketBoardSection::errors)) {
        entry.reviewItem = *itemIt->second;
      }
    }
    TicketBoardSectionWindow& window = windowFor(*section);
    // Backend data is never overwritten by the cache.
    if (window.live || window.contains(ticket.id)) continue;
    window.retain(ticket.id, std::move(entry));
  }
  invalidate();
}

void TicketBoardWindows::invalidate() {
  ++m_contentRevision;
  m_tickets.reset();
  m_terminalRecords.reset();
}

std::vector<const RivuTicketBoardEntry*> TicketBoardWindows::sortedEntries() const {
  std::vector<const RivuTicketBoardEntry*> result;
  for (const TicketBoardSectionWindow& window : m_windows) {
    const std::size_t start = result.size();
    for (const RivuTicketBoardEntry& entry : window.entries) result.push_back(&entry);
    // Sorts just the part added for this window, so sections stay in kSections order. After two
    // active entries, three review entries are sorted at positions 2 to 4.
    std::sort(
        result.begin() + static_cast<std::ptrdiff_t>(start), result.end(),
        [](const auto* a, const auto* b) { return TicketBoardSectionWindow::compare(*a, *b); });
  }
  return result;
}

const std::vector<RivuTicket>& TicketBoardWindows::tickets() const {
  if (!m_tickets) {
    m_tickets.emplace();
    for (const RivuTicketBoardEntry* entry : sortedEntries()) m_tickets->push_back(entry->ticket);
  }
  return *m_tickets;
}

const std::vector<RivuReviewItem>& TicketBoardWindows::terminalRecords() const {
  if (!m_terminalRecords) {
    m_terminalRecords.emplace();
    for (const RivuTicketBoardEntry* entry : sortedEntries()) {
      if (entry->reviewItem) m_terminalRecords->push_back(*entry->reviewItem);
    }
  }
  return *m_terminalRecords;
}

std::map<std::string, RivuTicketBoardEntry> TicketBoardWindows::entriesByTicketId() const {
  std::map<std::string, RivuTicketBoardEntry> result;
  for (const TicketBoardSectionWindow& window : m_windows) {
    for (const RivuTicketBoardEntry& entry : window.entries) result.emplace(entry.ticket.id, entry);
  }
  return result;
}

bool TicketBoardWindows::hasEntries() const {
  return std::any_of(m_windows.begin(), m_windows.end(),
                     [](const auto& w) { return !w.entries.empty(); });
}

bool TicketBoardWindows::hasSnapshot() const {
  return seededSnapshot ||
         std::all_of(m_windows.begin(), m_windows.end(), [](const auto& w) { return w.loaded; });
}

bool TicketBoardWindows::hasReportedLive() const {
  return std::any_of(m_windows.begin(), m_windows.end(), [](const auto& w) { return w.live; });
}

TicketBoardSyncState TicketBoardWindows::synchronization() const {
  return TicketBoardSyncState{
      .failure = failure,
      .hasSnapshot = hasSnapshot(),
      .isSynchronizing = std::any_of(m_windows.begin(), m_windows.end(),
                                     [](const auto& w) { return w.synchronizing; }),
      .awaitingConnection = awaitingConnection,
  };
}

TicketBoardSectionState TicketBoardWindows::sectionState(RivuTicketBoardSection section) const {
  const TicketBoardSectionWindow& window = windowFor(section);
  return TicketBoardSectionState{
      .canLoadMore = !window.exhausted && window.loaded && !window.synchronizing && !failure &&
                     !awaitingConnection,
      .isLoading = window.loading,
      .isLoaded = window.loaded,
      .pageError = window.pageError,
  };
}

}  // namespace trevix
