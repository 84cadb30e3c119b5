/*
 * Turns usage records into summaries, finds local week starts and caches the overview made from
 * rate-limit snapshots. The summaries share one scheme: a pass feeds the records to one
 * accumulator for sums and one for plan shares, the sums become the summary, and the plan share is
 * added only when it is known for the whole set. Ticket summaries first group finished records,
 * then treat each group as a lifetime. The only state kept between calls is the memo that the
 * caller passes in.
 */
#include "agents/usage/usage_aggregation.h"

#include "base/text.h"
#include "models/rivu_usage_decoding.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace trevix {

namespace {

// What the summaries add up, with the record that gives the allowance.
struct UsageSums {
  double ticketTokens = 0;
  std::int64_t workingDurationMillis = 0;
  std::int64_t inputTokens = 0;
  std::int64_t cachedInputTokens = 0;
  std::int64_t cacheWriteInputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t reasoningOutputTokens = 0;
  // Points into the list being summed, so that list must neither move its elements nor go away
  // before summary() has read it.
  const RivuUsageRecord* allowance = nullptr;
  std::string allowanceTime;

  void add(const RivuUsageRecord& record) {
    ticketTokens += record.ticketTokens;
    workingDurationMillis += record.workingDurationMillis;
    inputTokens += record.inputTokens;
    cachedInputTokens += record.cachedInputTokens;
    cacheWriteInputTokens += record.cacheWriteInputTokens;
    outputTokens += record.outputTokens;
    reasoningOutputTokens += record.reasoningOutputTokens;
    const std::optional<double> weekly = record.weeklyTokenAllowance();
    if (!weekly || *weekly <= 0) return;
    std::string time = record.completedAtIso8601.value_or(record.observedAtIso8601);
    // Compared as text; on equal times the earlier record stays.
    if (!allowance || text::compareUtf16(time, allowanceTime) > 0) {
      allowance = &record;
      allowanceTime = std::move(time);
    }
  }

  RivuUsageSummary summary(std::int64_t turns) const {
    RivuUsageSummary out;
    out.totalTokens = RivuUsageDecoding::rounded(ticketTokens);
    out.ticketTokens = ticketTokens;
    out.workingDurationMillis = workingDurationMillis;
    out.turnCount = turns;
    out.inputTokens = inputTokens;
    out.cachedInputTokens = cachedInputTokens;
    out.cacheWriteInputTokens = cacheWriteInputTokens;
    out.outputTokens = outputTokens;
    out.reasoningOutputTokens = reasoningOutputTokens;
    if (allowance) {
      out.planTokenBudget = allowance->planTokenBudget;
      out.storedWeeklyTokenAllowance = allowance->weeklyTokenAllowance();
      out.tokenAllowanceSource = allowance->tokenAllowanceSource;
    }
    return out;
  }
};

// The plan shares of finished turns; unknown once one turn has none.
struct PlanShare {
  std::int64_t whole = 0;
  double precise = 0;
  bool unknown = false;

  void add(const RivuUsageRecord& record) {
    const std::optional<double> value = record.attributablePlanPercentValue();
    if (!value) {
      unknown = true;
      return;
    }
    // Without a whole percent on the record the exact value is cut, so two such turns of 0.6 give
    // 0 here and 1.2 in the precise sum.
    whole += record.attributablePlanPercent.value_or(static_cast<std::int64_t>(std::trunc(*value)));
    precise += *value;
  }
  void applyTo(RivuUsageSummary& summary) const {
    summary.attributablePlanPercent = std::clamp<std::int64_t>(whole, 0, 100);
    summary.attributablePlanPercentPrecise = std::clamp(precise, 0.0, 100.0);
  }
};

// An explicit flag wins over completeness, so a finished record can still count as not final.
bool usageRecordIsFinal(const RivuUsageRecord& record) {
  return record.tokenUsageIsFinal ? *record.tokenUsageIsFinal : record.isComplete();
}

}  // namespace

// Takes Monday as weekday 1. On a Wednesday the 1st the day becomes 1 - 2 = -1, so fromLocal has
// to carry days below 1 back into the previous month.
Instant UsageAggregation::weekStart(Instant time) {
  const LocalDateTime local = toLocal(time);
  // By the calendar, not by 24-hour days: a clock change earlier in the week would shift them.
  return fromLocal(local.year, local.month, local.day - (local.weekday - 1));
}

Instant UsageAggregation::boundedWeekStart(Instant time, Instant now) {
  const Instant week = weekStart(time);
  const Instant current = weekStart(now);
  return week > current ? current : week;
}

Instant UsageAggregation::weeksAfter(Instant weekStart, int weeks) {
  const LocalDateTime local = toLocal(weekStart);
  // Aiming at noon keeps the target inside the wanted day even when a clock change touches
  // midnight; weekStart then goes back to that week's Monday. The function is qualified because
  // the parameter hides its name.
  return UsageAggregation::weekStart(
      fromLocal(local.year, local.month, local.day + 7 * weeks, 12));
}

std::vector<std::pair<std::string, RivuUsageSummary>> UsageAggregation::ticketSummaries(
    const std::vector<RivuUsageRecord>& records) {
  std::vector<std::pair<std::string, std::vector<RivuUsageRecord>>> groups;
  std::map<std::string, std::size_t> positions;
  for (const RivuUsageRecord& record : records) {
    if (!record.isComplete()) continue;
    std::string ticket = text::trim(record.ticketId.value_or(""));
    if (ticket.empty()) continue;
    // The size before the append is the index a new ticket's group will get, which keeps map and
    // vector in step.
    const auto [found, added] = positions.try_emplace(ticket, groups.size());
    if (added) groups.emplace_back(ticket, std::vector<RivuUsageRecord>{});
    groups[found->second].second.push_back(record);
  }
  std::vector<std::pair<std::string, RivuUsageSummary>> summaries;
  for (auto& [ticket, group] : groups) summaries.emplace_back(ticket, lifetimeSummary(group));
  return summaries;
}

RivuUsageSummary UsageAggregation::lifetimeSummary(const std::vector<RivuUsageRecord>& records) {
  UsageSums sums;
  PlanShare share;
  std::int64_t finished = 0;
  bool allFinal = true;
  for (const RivuUsageRecord& record : records) {
    if (!record.isComplete()) continue;
    ++finished;
    sums.add(record);
    share.add(record);
    allFinal = allFinal && usageRecordIsFinal(record);
  }
  RivuUsageSummary summary = sums.summary(finished);
  // One finished record without a plan share withholds it for all, since a partial sum would read
  // too low. With nothing finished no share is written either, rather than 0.
  if (finished >= 1 && !share.unknown) share.applyTo(summary);
  summary.usageIsFinal = finished >= 1 && allFinal;
  return summary;
}

RivuUsageSummary UsageAggregation::liveTicketSummary(const std::vector<RivuUsageRecord>& records) {
  std::vector<RivuUsageRecord> newest;
  std::map<std::string, std::size_t> positions;
  for (const RivuUsageRecord& record : records) {
    // Versions of a record share an id; a newer one replaces the older in its first position, so
    // each id is summed once.
    const auto [found, added] = positions.try_emplace(record.id, newest.size());
    if (added) {
      newest.push_back(record);
    } else if (record.isNewerThan(newest[found->second])) {
      newest[found->second] = record;
    }
  }
  // From here on newest must not change, because the sums keep a pointer to one of its records.
  UsageSums sums;
  PlanShare share;
  bool anyComplete = false;
  bool anyLive = false;
  for (const RivuUsageRecord& record : newest) {
    sums.add(record);
    anyComplete = anyComplete || record.isComplete();
    // A missing flag does not equal false, so a finished record without one counts as settled.
    const bool live = !record.isComplete() || record.tokenUsageIsFinal == false;
    if (live) {
      anyLive = true;
    } else {
      share.add(record);
    }
  }
  RivuUsageSummary summary = sums.summary(static_cast<std::int64_t>(newest.size()));
  // An empty list has nothing live and nothing unknown, so anyComplete is what stops a share of 0
  // from being written for it.
  if (anyComplete && !anyLive && !share.unknown) share.applyTo(summary);
  summary.usageIsFinal = !newest.empty() && !anyLive;
  return summary;
}

std::string UsageAggregation::weekdayDateLabel(const LocalDateTime& date) {
  static constexpr const char* kLetters[] = {"M", "T", "W", "T", "F", "S", "S"};
  const int weekday = std::clamp(date.weekday, 1, 7);
  return std::string(kLetters[weekday - 1]) + " (" + std::to_string(date.month) + "/" +
         std::to_string(date.day) + ")";
}

std::shared_ptr<const UsageOverview> UsageAggregation::overview(UsageOverviewMemo& memo,
                                                                std::exception_ptr error,
                                                                const UsageSnapshotList& snapshots,
                                                                const UsageListIdentity& records) {
  // A weak pointer whose list is gone locks to null, so a null records list must not count as a
  // match. Errors match only as the same exception object or when both are null.
  if (memo.m_overview && records && memo.m_records.lock() == records &&
      memo.m_snapshots.lock() == snapshots && memo.m_error == error) {
    return memo.m_overview;
  }
  std::optional<RivuUsageRateLimitSnapshot> latest;
  if (snapshots && !snapshots->empty()) {
    std::vector<RivuUsageRateLimitSnapshot> sorted = *snapshots;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return text::compareUtf16(a.observedAtIso8601, b.observedAtIso8601) < 0;
    });
    // The stable sort leaves the last listed of equally late snapshots at the end, so that one
    // wins, unlike the allowance in UsageSums.
    latest = sorted.back();
  }
  auto made = std::make_shared<const UsageOverview>(UsageOverview{std::move(latest), error});
  memo.m_records = records;
  memo.m_snapshots = snapshots;
  memo.m_error = error;
  memo.m_overview = made;
  return made;
}

}  // namespace trevix
