/*
 * Answers a developer hook with the usage records that belong to the ticket board, and with totals
 * per ticket. The registered extension reaches the service through a weak pointer and hands over
 * to the answer coroutine, which polls the attached meter until records appear or the wait runs
 * out. It then reads the board and passes both to a static function that filters, sums, sorts and
 * labels without touching the service's state. Until a provider source is attached, the hook
 * answers that it is not ready.
 */
#include "preferences/usage/usage_history_service.h"

#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_format.h"
#include "agents/usage/usage_provider.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"
#include "shell/inspection/inspection_extensions.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

namespace trevix {

namespace {

Value optionalNumber(const std::optional<double>& value) {
  return value ? Value(*value) : Value(nullptr);
}

// The fractional reading wins over the whole one. A whole 42 is widened to 42.0, so the field is a
// double or null, never an integer.
Value precisePercent(const std::optional<double>& precise, const std::optional<std::int64_t>& whole) {
  if (precise) return *precise;
  if (whole) return static_cast<double>(*whole);
  return nullptr;
}

Value historyRecord(const RivuUsageRecord& record) {
  Value map = Value::object();
  map["id"] = record.id;
  map["ticketId"] = record.ticketId ? Value(*record.ticketId) : Value(nullptr);
  map["ticketTokens"] = record.ticketTokens;
  map["weeklyTokenAllowance"] = optionalNumber(record.weeklyTokenAllowance());
  map["planTokenBudget"] =
      record.planTokenBudget ? Value(*record.planTokenBudget) : Value(nullptr);
  map["attributablePlanPercent"] = optionalNumber(record.attributablePlanPercentValue());
  map["planUsedPercentAtStart"] =
      precisePercent(record.planUsedPercentAtStartPrecise, record.planUsedPercentAtStart);
  map["planUsedPercentAtCompletion"] =
      precisePercent(record.planUsedPercentAtCompletionPrecise, record.planUsedPercentAtCompletion);
  map["planWindowResetsAtIso8601"] =
      record.planWindowResetsAtIso8601 ? Value(*record.planWindowResetsAtIso8601) : Value(nullptr);
  return map;
}

std::string knownTicketLabel(const UsageHistoryBoard& board, const RivuTicket& ticket) {
  const std::string prefix =
      board.selectedProject ? board.selectedProject->ticketPrefix : std::string("RIVU");
  return (prefix.empty() ? std::string("RIVU") : prefix) + "-" + std::to_string(ticket.number);
}

}  // namespace

UsageHistoryService::UsageHistoryService(Clock& clock) : m_clock(clock) {}

void UsageHistoryService::registerWith(InspectionExtensions& extensions) {
  if (extensions.isRegistered(kName)) return;
  // The service must already be owned by a shared_ptr here; otherwise this pointer is empty and
  // the hook would answer an empty object for good.
  const std::weak_ptr<UsageHistoryService> weak = weak_from_this();
  extensions.registerExtension(
      kName, [weak](std::string, InspectionParameters) -> QCoro::Task<Value> {
        const std::shared_ptr<UsageHistoryService> self = weak.lock();
        // The inner coroutine captures nothing, because its lambda object is gone once this
        // statement ends.
        if (!self) return []() -> QCoro::Task<Value> { co_return Value::object(); }();
        return self->answer();
      });
}

void UsageHistoryService::attach(ProviderSource provider, BoardSource board) {
  m_provider = std::move(provider);
  m_board = std::move(board);
}

QCoro::Task<Value> UsageHistoryService::answer() {
  // Held in the coroutine's frame, so the members read after each wait still exist even if the
  // owner drops the service meanwhile.
  const auto self = shared_from_this();
  std::shared_ptr<UsageProvider> provider = m_provider ? m_provider() : nullptr;
  if (!provider) co_return Value{{"ready", false}};
  const Instant until = m_clock.now() + std::chrono::milliseconds(kWaitMilliseconds);
  // Running out of time is no failure: the loop ends and the answer is ready with an empty record
  // list. At 100 ms a step, 20000 ms allows about 200 checks.
  while (provider->records().empty() && m_clock.now() < until) {
    co_await m_clock.sleep(std::chrono::milliseconds(kPollMilliseconds));
    // The meter may have been remade meanwhile (the agents reconnected).
    provider = m_provider ? m_provider() : nullptr;
    if (!provider) co_return Value{{"ready", false}};
  }
  // The board is read only after the wait, so the records are matched with what it shows now and
  // not with what it showed when the hook was called.
  co_return usageHistory(provider->records(), m_board ? m_board() : UsageHistoryBoard{});
}

Value UsageHistoryService::usageHistory(const std::vector<RivuUsageRecord>& records,
                                        const UsageHistoryBoard& board) {
  // The pointers refer into board.tickets, which stays unchanged for the whole call. Review items
  // go into the known ids only, so they let records in but supply no ticket number for a label.
  std::map<std::string, const RivuTicket*> tickets;
  std::set<std::string> known;
  for (const RivuTicket& ticket : board.tickets) {
    tickets[ticket.id] = &ticket;
    known.insert(ticket.id);
  }
  for (const RivuReviewItem& item : board.reviewItems) known.insert(item.ticketId);
  std::vector<RivuUsageRecord> shown;
  for (const RivuUsageRecord& record : records) {
    // A record without a ticket can enter only through its project; one from another project
    // enters when its ticket is known.
    if (record.projectId == board.projectId || (record.ticketId && known.contains(*record.ticketId))) {
      shown.push_back(record);
    }
  }
  auto summaries = UsageAggregation::ticketSummaries(shown);
  // A missing percentage sorts as 0: 12, none, 3 becomes none, 3, 12. Equal ones keep the order of
  // the summaries.
  std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
    return a.second.ticketPlanBudgetPercentValue().value_or(0) <
           b.second.ticketPlanBudgetPercentValue().value_or(0);
  });
  Value history = Value::object();
  history["ready"] = true;
  history["projectId"] = board.projectId;
  history["usageRecords"] = static_cast<std::int64_t>(shown.size());
  Value recordList = Value::array();
  for (const RivuUsageRecord& record : shown) recordList.push_back(historyRecord(record));
  history["historicalUsageRecords"] = std::move(recordList);
  Value rows = Value::array();
  for (const auto& [ticketId, summary] : summaries) {
    const auto ticket = tickets.find(ticketId);
    const std::optional<double> percent = summary.ticketPlanBudgetPercentValue();
    Value row = Value::object();
    row["ticketId"] = ticketId;
    row["ticketLabel"] = ticket != tickets.end() ? knownTicketLabel(board, *ticket->second)
                                                 : historicalTicketLabel(board, ticketId);
    // The summary's own ticket tokens come first, its total tokens only when those are absent.
    row["ticketTokens"] =
        summary.ticketTokens.value_or(static_cast<double>(summary.totalTokens));
    row["weeklyTokenAllowance"] = optionalNumber(summary.weeklyTokenAllowance());
    row["computedPercent"] = optionalNumber(percent);
    row["displayPercent"] = UsageFormat::ticketPlanBudgetPercent(percent);
    row["turnCount"] = summary.turnCount;
    rows.push_back(std::move(row));
  }
  history["tickets"] = std::move(rows);
  return history;
}

std::string UsageHistoryService::historicalTicketLabel(const UsageHistoryBoard& board,
                                                       const std::string& ticketId) {
  // Leading zeros fall outside the group, but one digit must remain: "ticket-0042-fix" gives 42
  // and "ticket-000" gives 0. "ticket-42a" does not match, so the id itself becomes the label.
  const text::Regex ticketNumber("^ticket-0*([0-9]+)(?:-|$)");
  const std::optional<text::Regex::Match> match = ticketNumber.firstMatch(ticketId);
  if (!match || match->groups.size() < 2 || !match->groups[1]) return ticketId;
  std::string prefix = board.selectedProject
                           ? text::toUpper(text::trim(board.selectedProject->ticketPrefix))
                           : std::string();
  if (prefix.empty()) prefix = "RIVU";
  return prefix + "-" + *match->groups[1];
}

}  // namespace trevix
