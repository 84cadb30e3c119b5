/*
 * Reads one project's tickets, board cards, board events and host work from the document store and
 * decodes them into the gateway's types. One-shot calls build a query, await it and decode the
 * snapshot. The observers instead hand a source factory to a shared replay group, keyed by
 * account, organization and project, and the source relays and decodes each snapshot. Calls that
 * cross the RivuFoundationCallables boundary pass their operation name along for failures. Search
 * and recent tickets decode board cards as tickets, while exact reads and resolution go to the
 * tickets collection.
 */
#include "gateway/foundation/board.h"

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/core/stream_relay_p.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace trevix {

namespace {

// Serves both as the page length of loadBoardPage and as the most ids readTicketBoardEntries takes
// in one call, so a change moves both.
constexpr std::size_t kBoardPageSize = RivuSurfaceProjectionValues::kPageSize;
// This limit and the next are also spelled out in the refusal text of searchTickets, which has to
// change with them.
constexpr std::size_t kMaximumSearchWords = 10;
constexpr std::size_t kMaximumSearchWordLength = 80;
constexpr int kMaximumSearchLimit = 50;
// The patterns keep placeholders where real ids would go: they label the measured reads and are
// not used to build a path. Each has to name the collection its query reads, or the read is
// recorded under the wrong one.
constexpr std::string_view kBoardEventsPattern =
    "organizations/{organizationId}/projects/{projectId}/boardEvents";
constexpr std::string_view kHostWorkPattern =
    "organizations/{organizationId}/projects/{projectId}/hostWork";
constexpr std::string_view kBoardCardsPattern =
    "organizations/{organizationId}/projects/{projectId}/boardCards";
// Two is enough for resolveTicket to tell a single match from an ambiguous one without fetching
// every match.
constexpr int kResolveLimit = 2;
constexpr int kRecentTicketLimit = 10;
constexpr std::string_view kTicketsPattern =
    "organizations/{organizationId}/projects/{projectId}/tickets";

// Drops timestamps before decoding and goes through RivuBoardCard, so the page load and the read
// by ids turn the same card into the same entry. Organization and project come from the caller,
// not from the document.
RivuTicketBoardEntry boardEntryOf(const DocumentSnapshot& document,
                                  const std::string& organizationId, const std::string& projectId) {
  const Value map = RivuSurfaceProjectionValues::withoutTimestamps(document.data());
  return RivuTicketBoardEntry::fromCard(
      RivuBoardCard::fromMap(document.id(), map, organizationId, projectId));
}

// Normalizes timestamps where boardEntryOf drops them. It takes documents of two collections:
// resolveTicket hands it tickets, observeRecentTickets hands it board cards.
RivuFoundationTicket ticketOf(const DocumentSnapshot& document, const std::string& organizationId,
                              const std::string& projectId) {
  return RivuFoundationTicket::fromMap(document.id(),
                                       RivuFoundationFamily::normalizeTimestamps(document.data()),
                                       organizationId, projectId);
}

// Decimal digits with an optional sign that fit a 64-bit integer.
std::optional<std::int64_t> ticketNumberIn(const std::string& text) {
  // The lines below depend on this test. It rules out empty text, on which front() would be
  // undefined, and "+-5", which would pass as -5 once the plus is skipped.
  if (!text::Regex("^[+-]?[0-9]+$").fullMatch(text)) return std::nullopt;
  // std::from_chars takes a minus sign but no plus, so "+12" is parsed from its second character
  // and gives 12.
  const std::size_t start = text.front() == '+' ? 1 : 0;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), number);
  // Digits beyond the 64-bit range, twenty nines for instance, report an error and so give no
  // number; resolveTicket then tries the text as a document id.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Takes its parameters by value, so the coroutine frame owns what it needs after the suspension
// even if the lambda that started it is gone. Entries keep the snapshot's order, and an id without
// a card has no entry.
QCoro::Task<std::vector<RivuTicketBoardEntry>> readBoardEntries(
    std::shared_ptr<DocumentStore> store, std::shared_ptr<RivuReadTelemetry> telemetry, Query query,
    std::string organizationId, std::string projectId) {
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      std::move(store), std::move(telemetry), std::move(query), "board-changed-cards",
      std::string(kBoardCardsPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  std::vector<RivuTicketBoardEntry> entries;
  for (const DocumentSnapshot& document : snapshot.documents()) {
    entries.push_back(boardEntryOf(document, organizationId, projectId));
  }
  co_return entries;
}

// Reads one page of a section in board order. The ids are checked here and not in
// loadTicketBoardPage, so a refused id crosses the same protectFuture boundary as a failed read or
// a card that does not decode.
QCoro::Task<RivuTicketBoardWindow> loadBoardPage(std::shared_ptr<DocumentStore> store,
                                                 std::shared_ptr<RivuReadTelemetry> telemetry,
                                                 std::optional<std::string> afterBoardOrder,
                                                 std::string organizationId, std::string projectId,
                                                 RivuTicketBoardSection section) {
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  projectId = RivuFoundationPaths::identifier(projectId, "projectId");
  // An absent or blank cursor falls back to the section's start value. startAfter excludes the
  // value it is given, so that start value has to sort before the section's first card.
  std::string cursor = afterBoardOrder ? text::trim(*afterBoardOrder) : std::string();
  if (cursor.empty()) cursor = RivuSurfaceProjectionValues::sectionStart(section);
  const CollectionReference cards =
      RivuFoundationPaths::project(organizationId, projectId).collection("boardCards");
  Query query =
      Query(cards)
          .where("section", FilterOperator::Equal, BackendValue(std::string(enumName(section))))
          .orderBy("boardOrder")
          .startAfter({BackendValue(cursor)})
          .limit(static_cast<int>(kBoardPageSize));
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      std::move(store), std::move(telemetry), std::move(query), "board-cards-page",
      std::string(kBoardCardsPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  // A short page marks the end. If the last cards exactly fill a page, reachedEnd is still false
  // and one more, empty, page is needed to learn it: a section of two full pages takes three
  // loads.
  RivuTicketBoardWindow window{.section = section,
                               .changes = {},
                               .lastBoardOrder = {},
                               .reachedEnd = snapshot.size() < kBoardPageSize};
  for (const DocumentSnapshot& document : snapshot.documents()) {
    window.changes.push_back(
        RivuTicketBoardChange{document.id(), boardEntryOf(document, organizationId, projectId)});
    // Overwritten for each card, so it ends as the last card's order, the cursor for the next
    // page. An empty page leaves it at its empty initial value, and passing that back would start
    // the section again.
    window.lastBoardOrder = window.changes.back().entry.boardOrder;
  }
  co_return window;
}

}  // namespace

RivuFoundationBoard::RivuFoundationBoard(std::shared_ptr<Backend> backend, Clock& clock,
                                         std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)),
      m_boardEvents(clock),
      m_hostWork(clock),
      m_recentTickets(clock) {}

// Asks the server and not the local cache. A missing document gives nullopt while a failed read
// throws, so the caller can tell absence from failure. Telemetry is recorded after the await,
// which means a failed read is not counted.
QCoro::Task<std::optional<RivuFoundationTicket>> RivuFoundationBoard::readTicket(
    std::string organizationId, std::string projectId, std::string ticketId) {
  const std::string operation = "read-ticket";
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  projectId = RivuFoundationPaths::identifier(projectId, "projectId");
  const DocumentReference document =
      RivuFoundationPaths::tickets(organizationId, projectId)
          .document(RivuFoundationPaths::identifier(ticketId, "ticketId"));
  std::shared_ptr<DocumentStore> store = documents();
  auto read = [store, document] { return store->get(document, Source::Server); };
  QCoro::Task<DocumentSnapshot> reading =
      RivuFoundationCallables::protectFuture(operation, std::move(read));
  const DocumentSnapshot snapshot = co_await std::move(reading);
  // A missing ticket is one read too.
  m_telemetry->recordOnce("exact-ticket",
                          "organizations/{organizationId}/projects/{projectId}/tickets/{ticketId}",
                          1);
  if (!snapshot.exists()) co_return std::nullopt;
  co_return RivuFoundationTicket::fromMap(
      snapshot.id(), RivuFoundationFamily::normalizeTimestamps(snapshot.data()), organizationId,
      projectId);
}

// The result follows the snapshot, not the order of ticketIds, and ids without a card are left out
// without an error, so callers have to match entries to ids themselves.
QCoro::Task<std::vector<RivuTicketBoardEntry>> RivuFoundationBoard::readTicketBoardEntries(
    std::string organizationId, std::string projectId, std::vector<std::string> ticketIds) {
  const std::string operation = "read-ticket-board-entries";
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  projectId = RivuFoundationPaths::identifier(projectId, "projectId");
  // Comes after the organization and project checks, so those apply to an empty list too.
  // Returning here also avoids an In filter without values, which Firestore rejects.
  if (ticketIds.empty()) co_return {};
  // A list that is too long is refused as a whole and not split into several reads; the message
  // carries the number of ids received.
  if (ticketIds.size() > kBoardPageSize) {
    fail("unknown", operation, "Invalid argument (ticketIds): " + std::to_string(ticketIds.size()));
  }
  BackendValue::List ids;
  for (const std::string& id : ticketIds)
    ids.emplace_back(RivuFoundationPaths::identifier(id, "ticketId"));
  const CollectionReference cards =
      RivuFoundationPaths::project(organizationId, projectId).collection("boardCards");
  Query query = Query(cards).where(FieldPath::documentId(), FilterOperator::In, BackendValue(ids));
  // Inside the boundary: a card that does not decode fails under the operation's label too.
  auto read = [store = documents(), telemetry = m_telemetry, query = std::move(query),
               organizationId, projectId] {
    return readBoardEntries(store, telemetry, query, organizationId, projectId);
  };
  QCoro::Task<std::vector<RivuTicketBoardEntry>> reading =
      RivuFoundationCallables::protectFuture(operation, std::move(read));
  co_return co_await std::move(reading);
}

// Adds only the operation label and the failure boundary; loadBoardPage does the work. The lambda
// passes copies of its captures, so running it once does not use them up.
QCoro::Task<RivuTicketBoardWindow> RivuFoundationBoard::loadTicketBoardPage(
    std::optional<std::string> afterBoardOrder, std::string organizationId, std::string projectId,
    RivuTicketBoardSection section) {
  const std::string operation = "load-ticket-board-page";
  auto load = [store = documents(), telemetry = m_telemetry,
               afterBoardOrder = std::move(afterBoardOrder), organizationId, projectId, section] {
    return loadBoardPage(store, telemetry, afterBoardOrder, organizationId, projectId, section);
  };
  QCoro::Task<RivuTicketBoardWindow> loading =
      RivuFoundationCallables::protectFuture(operation, std::move(load));
  co_return co_await std::move(loading);
}

// Streams a project's window of events in sequence order. The account is read once, at the call,
// and becomes part of the key: a later call under another account gets its own source and not a
// replay of this one.
Stream<RivuTicketBoardEvents> RivuFoundationBoard::observeTicketBoardEvents(
    std::string organizationId, std::string projectId) {
  const std::string operation = "observe-ticket-board-events";
  const std::string accountId = currentAccountId();
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  projectId = RivuFoundationPaths::identifier(projectId, "projectId");
  std::shared_ptr<DocumentStore> store = documents();
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  const Query query =
      Query(RivuFoundationPaths::project(organizationId, projectId).collection("boardEvents"))
          .limit(RivuSurfaceProjectionValues::kEventWindow);
  // May run after this method has returned, so it captures by value. The handlers are built anew
  // on each run, which keeps one source's relay apart from the next.
  auto source = [store, telemetry, query, operation] {
    internal::StreamRelayHandlers<QuerySnapshot, RivuTicketBoardEvents> handlers;
    handlers.open = [store, telemetry, query] {
      return RivuMeasuredFirestoreQuery::measuredSnapshots(store, telemetry, query, "board-events",
                                                           std::string(kBoardEventsPattern), true);
    };
    handlers.data = [](const QuerySnapshot& snapshot,
                       StreamController<RivuTicketBoardEvents>& controller) {
      // Cached snapshots are passed on with a flag, unlike in the other two observers, so the
      // listener can decide what they are worth.
      RivuTicketBoardEvents events{.events = {}, .fromCache = snapshot.metadata().fromCache};
      // One event that does not decode turns the whole snapshot into an error. The events decoded
      // before it are dropped, so a listener is not given a partial window as if it were complete.
      try {
        for (const DocumentSnapshot& document : snapshot.documents()) {
          events.events.push_back(RivuTicketBoardEvent::fromMap(toValue(document.data())));
        }
      } catch (...) {
        controller.addError(std::current_exception());
        return;
      }
      // The query sets no order, so it is made here. Events with equal sequences keep the
      // snapshot's order: 7, 3, 7 becomes 3, then the first 7, then the second.
      std::stable_sort(events.events.begin(), events.events.end(),
                       [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
      controller.add(std::move(events));
    };
    return RivuFoundationCallables::protectStream(internal::relayStream(std::move(handlers)),
                                                  operation);
  };
  // No linger: the board's event source stops as soon as the board stops listening.
  return m_boardEvents.observe(accountId + "/" + organizationId + "/" + projectId,
                               std::move(source), Duration::zero());
}

// Emits the project's complete list of work for each confirmed snapshot, after checking that every
// document is well formed and consistent. An update replaces the previous list; it is not a
// difference to apply.
Stream<std::vector<RivuFoundationHostWork>> RivuFoundationBoard::observeHostWork(
    std::string organizationId, std::string projectId) {
  const std::string operation = "observe-host-work";
  const std::string accountId = currentAccountId();
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  projectId = RivuFoundationPaths::identifier(projectId, "projectId");
  std::shared_ptr<DocumentStore> store = documents();
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  const Query query =
      Query(RivuFoundationPaths::project(organizationId, projectId).collection("hostWork"));
  auto source = [store, telemetry, query, operation, organizationId, projectId] {
    internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuFoundationHostWork>> handlers;
    handlers.open = [store, telemetry, query] {
      return RivuMeasuredFirestoreQuery::measuredSnapshots(
          store, telemetry, query, "host-current-work", std::string(kHostWorkPattern), true);
    };
    handlers.data = [organizationId, projectId](
                        const QuerySnapshot& snapshot,
                        StreamController<std::vector<RivuFoundationHostWork>>& controller) {
      // Only what the server confirmed is work a host may take.
      if (snapshot.metadata().fromCache || snapshot.metadata().hasPendingWrites) {
        // An empty list, not silence: it replaces what the listener had, so work confirmed earlier
        // is withdrawn while the data is cached or has pending writes. observeRecentTickets keeps
        // its last list in the same situation.
        controller.add({});
        return;
      }
      std::vector<RivuFoundationHostWork> work;
      // The first bad document ends the snapshot with an error, and the items already collected
      // are dropped with it.
      for (const DocumentSnapshot& document : snapshot.documents()) {
        const Value entry = toValue(document.data());
        const Value ticket = entry.value("ticket", Value());
        const Value run = entry.value("run", Value());
        // A missing field reads as an empty Value, so an absent version, ticket or run fails here
        // just as a wrong one does. The object checks have to precede the two fromMap calls below.
        if (entry.value("version", Value()) != Value(1) || !ticket.is_object() ||
            !run.is_object()) {
          controller.addError(std::make_exception_ptr(RivuFoundationException(
              "data-loss", "host-current-work", "The host work projection is invalid.")));
          return;
        }
        RivuFoundationHostWork item{.ticket = RivuFoundationTicket::fromMap(
                                        document.id(), ticket, organizationId, projectId),
                                    .run = RivuRun::fromMap(run)};
        // The document holds both a ticket and a run, and they have to agree. If the ticket's
        // current run is R2 while the run beside it is R1, the pair is refused. The run must also
        // name this document, project and organization, compared with the same ids that built the
        // query path.
        if (item.ticket.currentRunId != std::optional(item.run.id) ||
            item.run.ticketId != document.id() || item.run.projectId != projectId ||
            item.run.organizationId != organizationId) {
          controller.addError(std::make_exception_ptr(
              RivuFoundationException("data-loss", "host-current-work",
                                      "The host work projection names a different execution.")));
          return;
        }
        work.push_back(std::move(item));
      }
      controller.add(std::move(work));
    };
    return RivuFoundationCallables::protectStream(internal::relayStream(std::move(handlers)),
                                                  operation);
  };
  return m_hostWork.observe(accountId + "/" + organizationId + "/" + projectId, std::move(source),
                            Duration::zero(), true);
}

// Finds board cards by whole words, latest update first, one page per call. The two cursor fields
// of a page go back together in the next request, because the sort has two keys.
QCoro::Task<RivuTicketSearchPage> RivuFoundationBoard::searchTickets(
    RivuTicketSearchRequest request) {
  const std::string operation = "search-tickets";
  const std::string organizationId =
      RivuFoundationPaths::identifier(request.organizationId, "organizationId");
  const std::string projectId = RivuFoundationPaths::identifier(request.projectId, "projectId");
  // The search's own refusals reach the caller through the failure boundary.
  const auto refuse = [&operation](const char* message) {
    std::rethrow_exception(RivuFoundationCallables::exceptionFor(
        std::make_exception_ptr(Error("invalid_argument", message)), operation));
  };
  // Half a cursor cannot mark a place in a two-key order, so it is refused and not taken as a
  // request for the first page.
  if (request.afterTicketId.has_value() != request.afterUpdatedAtIso8601.has_value()) {
    refuse("Both ticket page cursor fields are required.");
  }
  const text::Regex wordRule("[\\p{L}\\p{N}]+");
  std::vector<std::string> words;
  bool tooLong = false;
  // Words are lower-cased runs of letters and digits, each kept once; anything else only separates
  // them. "Board-view, BOARD" gives "board" and "view", so repeats do not count towards the limit.
  for (const text::Regex::Match& match : wordRule.allMatches(text::toLower(request.query))) {
    const std::string word = match.groups.front().value_or("");
    if (word.empty() || std::find(words.begin(), words.end(), word) != words.end()) continue;
    // Length is counted in UTF-16 units, so a character outside the basic plane counts as two.
    tooLong = tooLong || text::utf16Length(word) > kMaximumSearchWordLength;
    words.push_back(word);
  }
  // A blank query is valid and lists cards without a word filter. A query such as "!!!" has text
  // but no word and is refused, since dropping the filter would return cards unrelated to it.
  if (words.size() > kMaximumSearchWords || tooLong ||
      (words.empty() && !text::isBlank(request.query))) {
    refuse("Search requires 1–10 whole words of at most 80 characters.");
  }
  // Limits out of range are pulled in and not refused: 0 becomes 1 and 500 becomes 50.
  const int limit = std::clamp(request.limit, 1, kMaximumSearchLimit);
  Query query =
      Query(RivuFoundationPaths::project(organizationId, projectId).collection("boardCards"));
  if (!words.empty()) {
    BackendValue::List terms(words.begin(), words.end());
    // A card matches if its terms hold at least one of the words; it need not hold them all.
    query = query.where("searchTerms", FilterOperator::ArrayContainsAny, BackendValue(terms));
  }
  // The document id breaks ties between cards with the same update time. Without it, cards sharing
  // a time at a page edge could be skipped or repeated. The startAfter values below have to follow
  // the order of these two keys.
  query = query.orderBy("searchUpdatedAtIso8601", Direction::Descending)
              .orderBy(FieldPath::documentId());
  if (request.afterTicketId) {
    query = query.startAfter(
        {BackendValue(*request.afterUpdatedAtIso8601),
         BackendValue(RivuFoundationPaths::identifier(*request.afterTicketId, "afterTicketId"))});
  }
  // The extra card tells whether more follow: a limit of 50 asks for 51.
  query = query.limit(limit + 1);
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      documents(), m_telemetry, std::move(query), "ticket-history-search",
      std::string(kBoardCardsPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  RivuTicketSearchPage page;
  for (const DocumentSnapshot& document : snapshot.documents()) {
    // The extra card only sets hasMore. The loop ends before the cursor moves to it, so the next
    // page begins with that card.
    if (static_cast<int>(page.tickets.size()) == limit) {
      page.hasMore = true;
      break;
    }
    page.tickets.push_back(RivuFoundationTicket::fromMap(
        document.id(), RivuFoundationFamily::normalizeTimestamps(document.data()), organizationId,
        projectId));
    page.afterTicketId = document.id();
    // The stored text is used unchanged, because it is the value the query sorts on. A value of
    // another kind gives an empty string here.
    const auto updated = document.data().find("searchUpdatedAtIso8601");
    page.afterUpdatedAtIso8601 =
        updated != document.data().end() && updated->second.kind() == BackendValue::Kind::String
            ? updated->second.asString()
            : std::string();
  }
  co_return page;
}

// Tries three forms in turn: a number such as "42", a prefixed form such as "ab-42", and otherwise
// a document id. The first form that fits decides, so a number without a match gives nullopt and
// is not retried as an id.
QCoro::Task<std::optional<RivuFoundationTicket>> RivuFoundationBoard::resolveTicket(
    std::string identifier, std::string organizationId, std::string projectId) {
  const std::string operation = "resolve-ticket";
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  projectId = RivuFoundationPaths::identifier(projectId, "projectId");
  const std::string trimmed = text::trim(identifier);
  if (trimmed.empty()) {
    // An argument refusal, through the failure boundary like the reader's others.
    std::rethrow_exception(RivuFoundationCallables::exceptionFor(
        std::make_exception_ptr(
            Error("invalid_argument", "Invalid argument (identifier): must not be empty")),
        operation));
  }
  Query query(RivuFoundationPaths::tickets(organizationId, projectId));
  if (const std::optional<std::int64_t> number = ticketNumberIn(trimmed)) {
    query = query.where("number", FilterOperator::Equal, BackendValue(*number));
  } else if (text::Regex("^[a-zA-Z][a-zA-Z0-9]*-[0-9]+$").fullMatch(trimmed)) {
    // The filter compares exactly, so the text is upper-cased first: "ab-12" is looked up as
    // "AB-12".
    query = query.where("rivu", FilterOperator::Equal, BackendValue(text::toUpper(trimmed)));
  } else {
    // Digits too long for 64 bits end up here as well. Failures on this path carry the label of
    // readTicket, not of this method.
    QCoro::Task<std::optional<RivuFoundationTicket>> reading =
        readTicket(organizationId, projectId, trimmed);
    co_return co_await std::move(reading);
  }
  QCoro::Task<QuerySnapshot> reading =
      RivuMeasuredFirestoreQuery::measuredGet(documents(), m_telemetry, query.limit(kResolveLimit),
                                              operation, std::string(kTicketsPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  // Picking one of two matches would be arbitrary, so an ambiguous identifier fails instead of
  // returning a ticket that may be the wrong one.
  if (snapshot.size() > 1) {
    fail("data-loss", operation, "More than one ticket matches this identifier.");
  }
  if (snapshot.size() == 0) co_return std::nullopt;
  co_return ticketOf(snapshot.documents().front(), organizationId, projectId);
}

// Streams up to ten tickets, latest update first, taken from board cards with the same two sort
// keys as searchTickets.
Stream<std::vector<RivuFoundationTicket>> RivuFoundationBoard::observeRecentTickets(
    std::string organizationId, std::string projectId) {
  const std::string operation = "observe-recent-tickets";
  const std::string accountId = currentAccountId();
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  projectId = RivuFoundationPaths::identifier(projectId, "projectId");
  std::shared_ptr<DocumentStore> store = documents();
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  const Query query =
      Query(RivuFoundationPaths::project(organizationId, projectId).collection("boardCards"))
          .orderBy("searchUpdatedAtIso8601", Direction::Descending)
          .orderBy(FieldPath::documentId())
          .limit(kRecentTicketLimit);
  auto source = [store, telemetry, query, operation, organizationId, projectId] {
    internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuFoundationTicket>> handlers;
    handlers.open = [store, telemetry, query] {
      return RivuMeasuredFirestoreQuery::measuredSnapshots(
          store, telemetry, query, "recent-ticket-context", std::string(kBoardCardsPattern), true);
    };
    handlers.data = [organizationId, projectId](
                        const QuerySnapshot& snapshot,
                        StreamController<std::vector<RivuFoundationTicket>>& controller) {
      // Unconfirmed snapshots are dropped without emitting anything, so a listener keeps the last
      // confirmed list. If the first snapshot comes from the cache, nothing arrives until the
      // server has answered.
      if (snapshot.metadata().fromCache || snapshot.metadata().hasPendingWrites) return;
      std::vector<RivuFoundationTicket> tickets;
      try {
        for (const DocumentSnapshot& document : snapshot.documents()) {
          tickets.push_back(ticketOf(document, organizationId, projectId));
        }
      } catch (...) {
        controller.addError(std::current_exception());
        return;
      }
      controller.add(std::move(tickets));
    };
    return RivuFoundationCallables::protectStream(internal::relayStream(std::move(handlers)),
                                                  operation);
  };
  // Unlike the zero duration of the other observers, this linger keeps the source for a while
  // after the last listener leaves, so a view reopened soon can reuse it.
  return m_recentTickets.observe(
      accountId + "/" + organizationId + "/" + projectId, std::move(source),
      RivuSharedReplayStream<std::vector<RivuFoundationTicket>>::kDefaultLinger, true);
}

}  // namespace trevix
