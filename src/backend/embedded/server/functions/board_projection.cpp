/*
 * Keeps a project's board cards, event log and host work entries in step with ticket changes, and
 * derives the activity that its members' drawer rows show. Placing or moving a ticket first picks
 * an order suffix; writeCard then rebuilds the card and recordEvent numbers the change. Removals
 * and usage updates pass through the same recordEvent, so the sequence covers them too. Since
 * reads do not see the writes of the running commit, an instance carries the last sequence number
 * and the edge suffixes it has handed out in its own members.
 */
#include "backend/embedded/server/functions/board_projection.h"

#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/text.h"

#include <cstdio>
#include <set>
#include <utility>

namespace trevix::foundation {

namespace {

// Digits come before letters here as they do in ASCII, so comparing suffixes as text gives the
// same order as comparing digit values.
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int kProjectionVersion = 1;
// Counted in UTF-16 units; a longer word is dropped whole, not cut.
constexpr std::size_t kMaximumWordLength = 80;
// Bounds the distinct words kept for one card; words found after that are left out.
constexpr std::size_t kMaximumSearchWords = 1000;

// The value of a suffix character, 0 to 35: '9' is 9, 'a' is 10 and 'z' is 35. Any other
// character, an upper-case letter included, throws, since no midpoint can be worked out from it.
int digitOf(char c) {
  const std::size_t at = kDigits.find(c);
  if (at == std::string_view::npos) {
    throw CallableError("failed-precondition", "A board order key is malformed.");
  }
  return static_cast<int>(at);
}

// "2#i" gives "i". A key without "#" gives the empty suffix, which as a lower bound means the
// section's start.
std::string suffixOf(const std::string& boardOrder) {
  const std::size_t hash = boardOrder.find('#');
  return hash == std::string::npos ? std::string() : boardOrder.substr(hash + 1);
}

// Zero padding makes the ids sort as text in number order: 9 becomes "000000000009" and 10 becomes
// "000000000010". Listing the log by id therefore yields the oldest event first.
std::string eventId(std::int64_t sequence) {
  char id[24];
  std::snprintf(id, sizeof id, "%012lld", static_cast<long long>(sequence));
  return id;
}

// A ticket without a numeric rank is ranked by its number, so move has a value to take a midpoint
// from.
double rankOf(const Value& ticket) {
  const auto rank = ticket.find("rank");
  if (rank != ticket.end() && rank->is_number()) return rank->get<double>();
  return ticket.value("number", 0.0);
}

// Whether another card than `ticketId` stands in one of the sections.
bool otherCardIn(ServerContext& context, const std::string& organizationId,
                 const std::string& projectId, const std::string& ticketId,
                 std::initializer_list<const char*> sections) {
  BackendValue::List names;
  for (const char* section : sections) names.emplace_back(section);
  // This commit's own writes are not visible to its reads: the changed card is judged by the
  // ticket given, so at most one stored card is skipped.
  const Query query = Query(CollectionReference(boardCardsCollection(organizationId, projectId)))
                          .where("section", FilterOperator::In, BackendValue(names))
                          .limit(2);
  for (const StoredDocument& card : context.query(query)) {
    if (card.path.substr(card.path.rfind('/') + 1) != ticketId) return true;
  }
  return false;
}

}  // namespace

// The checks run from strongest to weakest. A ticket that completes while another card is in
// review gives "working", and one that completes while another is queued gives "queued"; its own
// outcome shows only when neither holds. The ticket's own state is tested first, which spares the
// query when it already decides the answer.
std::string projectActivityState(ServerContext& context, const std::string& organizationId,
                                 const std::string& projectId, const Value& ticket) {
  const std::string ticketId = ticket.value("id", std::string());
  const std::string state = ticket.value("state", std::string("planned"));
  if (state == "active" || state == "review" ||
      otherCardIn(context, organizationId, projectId, ticketId, {"active", "review"})) {
    return "working";
  }
  // The pause is read from the changed ticket alone. Standing here, it hides other cards waiting
  // in queued but not work under way on another card.
  if (ticket.value("executionControlState", std::string()) == "paused") return "blocked";
  if (state == "queued" || otherCardIn(context, organizationId, projectId, ticketId, {"queued"})) {
    return "queued";
  }
  if (state == "completed") return "complete";
  if (state == "errors") return "failed";
  return "idle";
}

void recordProjectActivity(ServerContext& context, const std::string& organizationId,
                           const std::string& projectId, const Value& ticket) {
  const std::string activity = projectActivityState(context, organizationId, projectId, ticket);
  const std::string time = context.clock().now().toIso8601();
  const Query members =
      Query(CollectionReference(projectMembersCollection(organizationId, projectId)))
          .where("status", FilterOperator::Equal, BackendValue("active"));
  for (const StoredDocument& member : context.query(members)) {
    const std::string accountId = member.path.substr(member.path.rfind('/') + 1);
    const std::string path = drawerRowPath(accountId, projectId);
    const std::optional<DocumentData> stored = context.get(path);
    // Only rows that exist are refreshed; an active member without a row for this project does not
    // get one here.
    if (!stored) continue;
    Value row = storedMap(*stored);
    row["activityState"] = activity;
    row["recentActivityAtIso8601"] = time;
    // The row holds its own copy of the project, whose time has to agree with the row's.
    if (row.contains("project") && row.at("project").is_object()) {
      row["project"]["recentActivityAtIso8601"] = time;
    }
    context.set(path, documentOf(row));
  }
  const std::string project = projectPath(organizationId, projectId);
  if (const std::optional<DocumentData> stored = context.get(project)) {
    Value map = storedMap(*stored);
    map["recentActivityAtIso8601"] = time;
    context.set(project, documentOf(map));
  }
}

int boardSectionIndex(std::string_view section) {
  for (std::size_t i = 0; i < kBoardSections.size(); ++i) {
    if (kBoardSections[i] == section) return static_cast<int>(i);
  }
  return -1;
}

// "active" gives "0#" and "planned" gives "3#". While indexes have one digit, whole keys also sort
// by section as text; an index of 10 would sort between 1 and 2.
std::string boardSectionStart(std::string_view section) {
  return std::to_string(boardSectionIndex(section)) + "#";
}

// Works digit by digit in base 36 and keeps suffixes short. With no bounds the result is "i";
// after "i" comes "r", then "w"; before "i" comes "9", then "5". Bounds "0" and "0i" share the
// leading "0", so the search goes on at the second digit and gives "09".
std::string orderSuffixBetween(std::string_view lower, std::optional<std::string_view> upper) {
  const int base = static_cast<int>(kDigits.size());
  std::string prefix;
  std::size_t n = 0;
  // Skip the common prefix, reading the lower bound as padded with zeros.
  while (upper) {
    const char a = n < lower.size() ? lower[n] : kDigits[0];
    if (n >= upper->size() || a != (*upper)[n]) break;
    prefix += a;
    ++n;
  }
  // A lower bound that has run out counts as digit 0, and a missing upper bound as 36, one past
  // 'z', so that 'z' itself can still be chosen.
  const int low = n < lower.size() ? digitOf(lower[n]) : 0;
  const int high = upper && n < upper->size() ? digitOf((*upper)[n]) : base;
  // Rounding up keeps the new digit above `low`, so it is never "0": 0 and 36 give 18, which is
  // "i", and 0 and 3 give "2".
  if (high - low > 1) return prefix + kDigits[static_cast<std::size_t>((low + high + 1) / 2)];
  // The two digits are adjacent but `upper` goes on, so its beginning up to here is shorter and
  // sorts before it, yet after `lower`: "a" and "b5" give "b".
  if (upper && upper->size() > n + 1) return std::string(upper->substr(0, n + 1));
  // Keeping the lower digit already puts the result below `upper`, so the tail only has to exceed
  // the rest of `lower`: "a" and "b" give "ai", and "z" without an upper bound gives "zi".
  const std::string_view rest = n < lower.size() ? lower.substr(n + 1) : std::string_view();
  return prefix + kDigits[static_cast<std::size_t>(low)] + orderSuffixBetween(rest, std::nullopt);
}

// "Fix login, fix API-2" gives fix, login, api and 2: punctuation splits words, and the set drops
// repeats while the vector keeps their order.
std::vector<std::string> searchWords(std::string_view source) {
  const text::Regex word("[\\p{L}\\p{N}]+");
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (const text::Regex::Match& match : word.allMatches(text::toLower(source))) {
    std::string found = match.groups.front().value_or("");
    if (found.empty() || text::utf16Length(found) > kMaximumWordLength) continue;
    if (!seen.insert(found).second) continue;
    words.push_back(std::move(found));
    if (words.size() == kMaximumSearchWords) break;
  }
  return words;
}

// The context is kept by reference and must outlive the instance.
BoardProjection::BoardProjection(ServerContext& context, std::string organizationId,
                                 std::string projectId)
    : m_context(context),
      m_organizationId(std::move(organizationId)),
      m_projectId(std::move(projectId)) {}

std::optional<Value> BoardProjection::card(const std::string& ticketId) {
  const std::optional<DocumentData> data =
      m_context.get(boardCardsCollection(m_organizationId, m_projectId) + "/" + ticketId);
  if (!data) return std::nullopt;
  return storedMap(*data);
}

std::optional<Value> BoardProjection::edgeCard(const std::string& section, bool last) {
  const Query query =
      Query(CollectionReference(boardCardsCollection(m_organizationId, m_projectId)))
          .where("section", FilterOperator::Equal, BackendValue(section))
          .orderBy("boardOrder", last ? Direction::Descending : Direction::Ascending)
          .limit(1);
  for (const StoredDocument& document : m_context.query(query)) {
    if (document.data) return storedMap(*document.data);
  }
  return std::nullopt;
}

// An unchanged section keeps the stored order key, so editing a ticket refreshes its card without
// moving it. Otherwise a new key is made from the section's last card (planned, queued) or its
// first.
void BoardProjection::place(const Value& ticket) {
  const std::string ticketId = ticket.at("id").get<std::string>();
  const std::string section = ticket.value("state", std::string("planned"));
  if (const std::optional<Value> current = card(ticketId);
      current && current->value("section", std::string()) == section) {
    writeCard(ticket, section, current->value("boardOrder", std::string()));
    return;
  }
  const bool appended = section == "planned" || section == "queued";
  const std::optional<Value> edge = edgeCard(section, appended);
  std::string edgeSuffix = edge ? suffixOf(edge->value("boardOrder", std::string())) : "";
  auto& placed = appended ? m_lastPlaced : m_firstPlaced;
  // A card placed earlier by this instance is missing from the stored edge. If the stored last
  // suffix is "i" and this instance has already handed out "r", the next one must follow "r";
  // starting from "i" again would give two cards the same key.
  if (const auto it = placed.find(section); it != placed.end()) {
    const bool beyond =
        edgeSuffix.empty() || (appended ? it->second > edgeSuffix : it->second < edgeSuffix);
    if (beyond) edgeSuffix = it->second;
  }
  // An empty edge means the section has no card yet. It cannot serve as an upper bound, because
  // nothing sorts before the empty text, so the first card gets the unbounded "i".
  const std::string suffix = appended || edgeSuffix.empty()
                                 ? orderSuffixBetween(edgeSuffix, std::nullopt)
                                 : orderSuffixBetween("", std::string_view(edgeSuffix));
  placed[section] = suffix;
  writeCard(ticket, section, boardSectionStart(section) + suffix);
}

Value BoardProjection::move(Value ticket, const std::optional<std::string>& afterTicketId,
                            const std::optional<std::string>& beforeTicketId) {
  const std::string section = ticket.value("state", std::string("planned"));
  const auto neighbour = [&](const std::string& id) {
    std::optional<Value> found = card(id);
    if (!found || found->value("section", std::string()) != section) {
      refuse("failed-precondition", "Tickets move only within their board section.",
             "board-section-mismatch");
    }
    return *std::move(found);
  };
  std::optional<Value> after =
      afterTicketId ? std::optional(neighbour(*afterTicketId)) : std::nullopt;
  std::optional<Value> before =
      beforeTicketId ? std::optional(neighbour(*beforeTicketId)) : std::nullopt;
  // With no neighbour named, the section's first card becomes the upper bound; in an empty section
  // there is none and both sides stay open.
  if (!after && !before) before = edgeCard(section, false);
  const std::string lower = after ? suffixOf(after->value("boardOrder", std::string())) : "";
  const std::optional<std::string> upper =
      before ? std::optional(suffixOf(before->value("boardOrder", std::string()))) : std::nullopt;
  // Equal suffixes are refused as well, since no key fits between them.
  if (upper && text::compareUtf16(lower, *upper) >= 0) {
    refuse("failed-precondition", "The neighbouring tickets are out of order.",
           "board-order-mismatch");
  }
  // A missing side is set 2 away from the other, so the midpoint lands 1 away: only a `before` of
  // rank 5 gives 4, only an `after` of rank 5 gives 6. Ranks 4 and 5 give 4.5, and no neighbours
  // at all give 1.
  const double afterRank = after ? rankOf(*after) : (before ? rankOf(*before) - 2 : 0);
  const double beforeRank = before ? rankOf(*before) : afterRank + 2;
  ticket["rank"] = (afterRank + beforeRank) / 2;
  writeCard(ticket, section, boardSectionStart(section) + orderSuffixBetween(lower, upper));
  return ticket;
}

void BoardProjection::remove(const std::string& ticketId) {
  const std::optional<Value> current = card(ticketId);
  // A ticket without a card leaves no event and uses no sequence number.
  if (!current) return;
  m_context.remove(boardCardsCollection(m_organizationId, m_projectId) + "/" + ticketId);
  recordEvent(ticketId, true, current->value("boardOrder", std::string()));
}

void BoardProjection::setUsageSummary(const std::string& ticketId, const std::string& runId,
                                      const Value& summary) {
  std::optional<Value> current = card(ticketId);
  // A summary that arrives after the card has moved on to another run is dropped.
  if (!current || current->value("currentRunId", Value()) != Value(runId)) return;
  // An identical summary writes nothing, so it does not push an older event out of the log.
  if (current->value("usageSummary", Value()) == summary &&
      current->value("usageSummaryRunId", Value()) == Value(runId)) {
    return;
  }
  Value updated = std::move(*current);
  updated["usageSummary"] = summary;
  updated["usageSummaryRunId"] = runId;
  recordEvent(ticketId, false, updated.value("boardOrder", std::string()));
  updated["boardSequence"] = *m_sequence;
  m_context.set(boardCardsCollection(m_organizationId, m_projectId) + "/" + ticketId,
                documentOf(updated));
}

// Builds the whole card from the ticket passed in, so whatever exists only on the stored card must
// be copied over here or it is lost.
void BoardProjection::writeCard(Value ticket, const std::string& section,
                                const std::string& boardOrder) {
  const std::string ticketId = ticket.at("id").get<std::string>();
  // The run's usage stays on the card while the ticket is on that run.
  if (const std::optional<Value> current = card(ticketId)) {
    const auto run = current->find("usageSummaryRunId");
    if (run != current->end() && current->contains("usageSummary") &&
        ticket.value("currentRunId", Value()) == *run) {
      ticket["usageSummary"] = current->at("usageSummary");
      ticket["usageSummaryRunId"] = *run;
    }
  }
  Value terms = Value::array();
  for (std::string& word : searchWords(ticket.value("rivu", std::string()) + " " +
                                       ticket.value("title", std::string()) + " " +
                                       ticket.value("description", std::string()))) {
    terms.push_back(std::move(word));
  }
  ticket["section"] = section;
  ticket["boardOrder"] = boardOrder;
  // Has to run before the next line: m_sequence may be empty until recordEvent loads and advances
  // it, and the card must carry the number of this very event.
  recordEvent(ticketId, false, boardOrder);
  ticket["boardSequence"] = *m_sequence;
  ticket["projection"] = Value{{"version", kProjectionVersion}};
  ticket["searchTerms"] = std::move(terms);
  ticket["searchUpdatedAtIso8601"] = ticket.value("updatedAtIso8601", std::string());
  m_context.set(boardCardsCollection(m_organizationId, m_projectId) + "/" + ticketId,
                documentOf(ticket));
}

void BoardProjection::recordEvent(const std::string& ticketId, bool removed,
                                  const std::string& boardOrder) {
  const std::string statePath = boardStatePath(m_organizationId, m_projectId);
  // The stored sequence is read once and then counted in memory. Reading it again for a second
  // event in the same commit would return the old value and overwrite the first event. A missing
  // or non-integer value starts at 0, so the first event is number 1.
  if (!m_sequence) {
    const std::optional<DocumentData> state = m_context.get(statePath);
    const auto stored = state ? state->find("sequence") : DocumentData::const_iterator();
    m_sequence =
        state && stored != state->end() && stored->second.kind() == BackendValue::Kind::Integer
            ? stored->second.asInteger()
            : 0;
  }
  const std::int64_t sequence = ++*m_sequence;
  const std::string events = boardEventsCollection(m_organizationId, m_projectId);
  m_context.set(statePath, DocumentData{{"sequence", sequence}});
  m_context.set(events + "/" + eventId(sequence), DocumentData{{"sequence", sequence},
                                                               {"ticketId", ticketId},
                                                               {"removed", removed},
                                                               {"boardOrder", boardOrder}});
  // The log keeps the latest events only: readers take its first 128 documents.
  if (sequence > static_cast<std::int64_t>(kBoardEventWindow)) {
    m_context.remove(events + "/" +
                     eventId(sequence - static_cast<std::int64_t>(kBoardEventWindow)));
  }
}

void BoardProjection::setHostWork(const Value& ticket, const Value& run) {
  const std::string ticketId = ticket.at("id").get<std::string>();
  m_context.set(hostWorkPath(m_organizationId, m_projectId, ticketId),
                documentOf(Value{{"version", 1}, {"ticket", ticket}, {"run", run}}));
}

void BoardProjection::removeHostWork(const std::string& ticketId) {
  m_context.remove(hostWorkPath(m_organizationId, m_projectId, ticketId));
}

}  // namespace trevix::foundation
