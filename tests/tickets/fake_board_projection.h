/*
 * Changing a card updates the card map and, unless done silently, appends a numbered event to the
 * log; listeners hear nothing until publish sends the end of that log. Reads answer from the map
 * as it stands once they pass their gate, not as it stood when they were called. One counter
 * numbers cards and events alike, so the silent changes can make the map and the log disagree in a
 * controlled way.
 */
#pragma once

// A board projection held in memory: cards with a section, an order and a sequence, and the event
// log that changing them writes. Batches hold the newest 128 events, as the backend's do. Reads
// can be held at a gate (to let events arrive meanwhile) or fail with scripted errors.

#include "base/async/future.h"
#include "base/async/stream.h"
#include "board_test_records.h"
#include "tickets/board/ticket_board_projection.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevix::board_test {

class FakeBoardProjection final : public TicketBoardProjection {
 public:
  // Padding makes text order agree with position: 2 gives "0002" and 10 gives "0010", where bare
  // digits would sort "10" before "2". This holds for positions 0 to 9999.
  static std::string orderFor(RivuTicketBoardSection section, int position) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", position);
    // The section's start comes first because a card stores no section of its own: the page read
    // recovers it from the order with sectionForOrder.
    return RivuSurfaceProjectionValues::sectionStart(section) + digits;
  }

  static RivuTicketStatus statusFor(RivuTicketBoardSection section) {
    switch (section) {
      case RivuTicketBoardSection::active:
        return RivuTicketStatus::working;
      case RivuTicketBoardSection::review:
        return RivuTicketStatus::selfReview;
      case RivuTicketBoardSection::queued:
        return RivuTicketStatus::queued;
      case RivuTicketBoardSection::completed:
        return RivuTicketStatus::merged;
      case RivuTicketBoardSection::errors:
        return RivuTicketStatus::failed;
      // Any section not named above gets a planned ticket, the planned section included.
      default:
        return RivuTicketStatus::planned;
    }
  }

  // Writes the card and logs its change.
  void put(const std::string& ticketId, RivuTicketBoardSection section, int position) {
    // The card and its event carry the same number, starting at 1.
    const std::int64_t sequence = ++m_sequence;
    RivuTicketBoardEntry entry{.ticket = ticket(ticketId, statusFor(section)),
                               .boardOrder = orderFor(section, position),
                               .boardSequence = sequence};
    // Replaces the whole entry, so a review record the card had is dropped.
    m_cards[ticketId] = entry;
    m_log.push_back({.sequence = sequence,
                     .ticketId = ticketId,
                     .removed = false,
                     .boardOrder = entry.boardOrder});
  }
  // Writes a finished or failed card with the record of its last iteration.
  void putRecord(const std::string& ticketId, RivuTicketBoardSection section, int position,
                 RivuReviewItem record) {
    // The record goes in after put, which would otherwise overwrite it.
    put(ticketId, section, position);
    m_cards[ticketId].reviewItem = std::move(record);
  }
  // Gives the card a new title in its place and logs the change.
  void retitle(const std::string& ticketId, const std::string& title) {
    // Throws if the card does not exist. The order is left alone, so only the title and the
    // sequence change.
    RivuTicketBoardEntry& entry = m_cards.at(ticketId);
    entry.ticket.title = title;
    entry.boardSequence = ++m_sequence;
    m_log.push_back({.sequence = m_sequence,
                     .ticketId = ticketId,
                     .removed = false,
                     .boardOrder = entry.boardOrder});
  }
  // Writes the card without a log event, as a change the log lost would.
  void putSilently(const std::string& ticketId, RivuTicketBoardSection section, int position) {
    // The counter keeps its step although the event is taken back: after one logged put, a silent
    // one gives its card sequence 2 while the log still ends at 1, and the next logged event is 3.
    put(ticketId, section, position);
    m_log.pop_back();
  }
  void removeCard(const std::string& ticketId) {
    m_cards.erase(ticketId);
    // The removal is logged even if no such card was there.
    m_log.push_back(
        {.sequence = ++m_sequence, .ticketId = ticketId, .removed = true, .boardOrder = ""});
  }
  void removeSilently(const std::string& ticketId) { m_cards.erase(ticketId); }
  std::int64_t sequence() const { return m_sequence; }

  // Delivers the newest 128 events of the log as one batch.
  void publish(bool fromCache = false) {
    RivuTicketBoardEvents batch;
    batch.fromCache = fromCache;
    // With 130 events logged, from is 2 and events 3 to 130 go out. The log is not emptied, so a
    // later batch repeats events already sent.
    const std::size_t from = m_log.size() > 128 ? m_log.size() - 128 : 0;
    batch.events.assign(m_log.begin() + static_cast<std::ptrdiff_t>(from), m_log.end());
    m_events.add(batch);
  }
  // Sends a batch made by the test as it is, leaving the cards and the log untouched.
  void publish(RivuTicketBoardEvents batch) { m_events.add(std::move(batch)); }
  void failStream(std::exception_ptr error) { m_events.addError(std::move(error)); }
  void endStream() {
    m_events.close();
    // A closed stream cannot be used again, so a fresh controller lets a later subscription
    // succeed.
    m_events = StreamController<RivuTicketBoardEvents>(StreamKind::Broadcast);
  }

  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string projectId) override {
    ++subscriptions;
    observedProject = std::move(projectId);
    return m_events.stream();
  }

  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string projectId, std::vector<std::string> ticketIds) override {
    // Recorded before the gate, so a test can see the read while it is still held.
    entryReads.push_back(ticketIds);
    if (entryGate) co_await entryGate->future();
    if (!entryErrors.empty()) {
      // Each error fails one read and is removed before it is thrown, so a retry gets through once
      // the queue is empty.
      const std::exception_ptr error = entryErrors.front();
      entryErrors.pop_front();
      std::rethrow_exception(error);
    }
    std::vector<RivuTicketBoardEntry> found;
    for (const std::string& id : ticketIds) {
      // An id without a card is left out of the answer rather than reported as an error.
      if (const auto it = m_cards.find(id); it != m_cards.end()) found.push_back(it->second);
    }
    (void)projectId;
    co_return found;
  }

  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(
      std::string projectId, RivuTicketBoardSection section,
      std::optional<std::string> afterBoardOrder) override {
    pageReads.push_back({section, afterBoardOrder});
    if (pageGate) co_await pageGate->future();
    if (section == erroringSection && !pageErrors.empty()) {
      const std::exception_ptr error = pageErrors.front();
      pageErrors.pop_front();
      std::rethrow_exception(error);
    }
    // Pointers into the map are enough here: nothing suspends between collecting them and copying
    // the cards into the page, so no card can be removed meanwhile.
    std::vector<const RivuTicketBoardEntry*> inSection;
    for (const auto& [id, card] : m_cards) {
      // Strictly greater, so the card the last page ended on is not delivered twice.
      if (RivuSurfaceProjectionValues::sectionForOrder(card.boardOrder) == section &&
          (!afterBoardOrder || card.boardOrder > *afterBoardOrder)) {
        inSection.push_back(&card);
      }
    }
    std::sort(inSection.begin(), inSection.end(),
              [](const auto* a, const auto* b) { return a->boardOrder < b->boardOrder; });
    // A page holds up to 20 cards. With 25 in the section, the first page ends at position 20 with
    // reachedEnd false; the read after that order finds 5 and reports the end.
    RivuTicketBoardWindow page{.section = section,
                               .changes = {},
                               .lastBoardOrder = {},
                               .reachedEnd = inSection.size() <= 20};
    for (std::size_t i = 0; i < inSection.size() && i < 20; ++i) {
      page.changes.push_back({inSection[i]->ticket.id, *inSection[i]});
      page.lastBoardOrder = inSection[i]->boardOrder;
    }
    // An empty page that claims there is more, without an order to continue from: the reader
    // cannot move on.
    if (stallSection == section)
      page = {.section = section, .changes = {}, .lastBoardOrder = {}, .reachedEnd = false};
    (void)projectId;
    co_return page;
  }

  struct PageRead {
    RivuTicketBoardSection section;
    // Empty for a read from the start of the section.
    std::optional<std::string> after;
  };
  std::vector<PageRead> pageReads;
  std::vector<std::vector<std::string>> entryReads;
  // Failures of the next reads of one section (the sections of a reconcile are read at once).
  std::deque<std::exception_ptr> pageErrors;
  RivuTicketBoardSection erroringSection = RivuTicketBoardSection::active;
  std::deque<std::exception_ptr> entryErrors;
  // While set, reads wait here. To let go, copy the completer, reset this and complete the copy;
  // otherwise later reads go on consulting the same gate.
  std::optional<Completer<void>> pageGate;
  std::optional<Completer<void>> entryGate;
  std::optional<RivuTicketBoardSection> stallSection;
  int subscriptions = 0;
  std::string observedProject;

 private:
  std::map<std::string, RivuTicketBoardEntry> m_cards;
  std::vector<RivuTicketBoardEvent> m_log;
  std::int64_t m_sequence = 0;
  StreamController<RivuTicketBoardEvents> m_events{StreamKind::Broadcast};
};

}  // namespace trevix::board_test
