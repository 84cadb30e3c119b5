#pragma once

// The loaded parts of one project's board projection: six section windows with their paging
// cursors and load status. Owned by the ticket actions provider, changed in place on the event
// loop by the synchronizer, paging and the cache seed; nothing here awaits.

#include "gateway/foundation/rivu_ticket_board.h"
#include "models/rivu_review_item.h"
#include "models/rivu_ticket.h"

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace trevix {

// Identity of one in-flight page read; compared by address.
struct TicketBoardLoadToken {};

struct TicketBoardSectionWindow {
  RivuTicketBoardSection section = RivuTicketBoardSection::planned;
  // Insertion-ordered; `compare` gives the order shown.
  std::vector<RivuTicketBoardEntry> entries;
  std::optional<std::string> cursor;
  bool exhausted = false;
  bool loaded = false;
  bool loading = false;
  std::shared_ptr<const TicketBoardLoadToken> loadToken;
  bool live = false;
  std::exception_ptr pageError;
  bool synchronizing = false;

  bool hasMore() const { return !exhausted; }
  const RivuTicketBoardEntry* find(const std::string& ticketId) const;
  bool contains(const std::string& ticketId) const { return find(ticketId) != nullptr; }
  void retain(const std::string& ticketId, RivuTicketBoardEntry entry);
  void erase(const std::string& ticketId);
  // Board order by code units, then ticket id.
  static bool compare(const RivuTicketBoardEntry& a, const RivuTicketBoardEntry& b);
};

struct TicketBoardSectionState {
  bool canLoadMore = false;
  bool isLoading = false;
  bool isLoaded = false;
  std::exception_ptr pageError;
};

struct TicketBoardSyncState {
  std::exception_ptr failure;
  bool hasSnapshot = false;
  bool isSynchronizing = false;
  bool awaitingConnection = false;
};

class TicketBoardWindows {
 public:
  static constexpr std::array<RivuTicketBoardSection, 6> kSections = {
      RivuTicketBoardSection::active,    RivuTicketBoardSection::review,
      RivuTicketBoardSection::queued,    RivuTicketBoardSection::planned,
      RivuTicketBoardSection::completed, RivuTicketBoardSection::errors};

  explicit TicketBoardWindows(std::string projectId);

  const std::string& projectId() const { return m_projectId; }
  TicketBoardSectionWindow& windowFor(RivuTicketBoardSection section);
  const TicketBoardSectionWindow& windowFor(RivuTicketBoardSection section) const;

  static RivuTicketBoardSection sectionForStatus(RivuTicketStatus status);

  std::optional<RivuTicketBoardEntry> entryFor(const std::string& ticketId) const;
  // Keeps the entry unless a held one has a higher sequence; an equal sequence lets it win.
  void retain(RivuTicketBoardEntry entry);
  // Leaves entries whose sequence is greater than the removal's.
  void remove(const std::string& ticketId, std::optional<std::int64_t> sequence = std::nullopt);
  void dropFromOtherSections(RivuTicketBoardSection section, const std::string& ticketId);
  // Returns how many of the page's tickets were not held before.
  std::size_t applyPage(const RivuTicketBoardWindow& page);
  void replaceRanges(
      const std::vector<std::pair<RivuTicketBoardSection, std::vector<RivuTicketBoardWindow>>>&
          pagesBySection);
  void markProvisional();
  void seed(const std::map<std::string, RivuTicketBoardEntry>& boardEntriesByTicketId,
            const std::vector<RivuReviewItem>& reviewItems, const std::vector<RivuTicket>& tickets);
  void invalidate();

  const std::vector<RivuTicket>& tickets() const;
  const std::vector<RivuReviewItem>& terminalRecords() const;
  std::map<std::string, RivuTicketBoardEntry> entriesByTicketId() const;
  // Whether any window holds an entry, without copying them.
  bool hasEntries() const;
  bool hasSnapshot() const;
  bool hasReportedLive() const;
  TicketBoardSyncState synchronization() const;
  TicketBoardSectionState sectionState(RivuTicketBoardSection section) const;

  // Changes whenever an entry is kept, dropped or replaced (not with the load and sync flags).
  std::uint64_t contentRevision() const { return m_contentRevision; }

  std::int64_t revision = 0;
  std::exception_ptr failure;
  bool awaitingConnection = false;
  bool seededSnapshot = false;

 private:
  std::vector<const RivuTicketBoardEntry*> sortedEntries() const;

  std::string m_projectId;
  std::array<TicketBoardSectionWindow, 6> m_windows;
  mutable std::optional<std::vector<RivuTicket>> m_tickets;
  mutable std::optional<std::vector<RivuReviewItem>> m_terminalRecords;
  std::uint64_t m_contentRevision = 0;
};

}  // namespace trevix
