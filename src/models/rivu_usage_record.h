#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// The weekly allowance rule of usage records and summaries: the stored allowance, else the plan
// budget; absent unless finite and positive. 2^26 is a placeholder that older hosts wrote, so it
// counts only when the source is trusted.
std::optional<double> rivuWeeklyTokenAllowance(const std::optional<double>& storedAllowance,
                                               const std::optional<std::int64_t>& planTokenBudget,
                                               const std::optional<std::string>& source);

struct RivuUsageDayAllocation {
  const std::string calendarDate{};  // "YYYY-MM-DD"
  const std::int64_t workingDurationMillis = 0;

  static RivuUsageDayAllocation fromMap(const Value& map,
                                        const ValuePath& path = ValuePath("usageDayAllocation"));
  Value toMap() const;
};

// The usage that one agent turn left.
struct RivuUsageRecord {
  const std::string id{};
  const std::optional<bool> tokenUsageIsFinal{};
  const std::string threadId{};
  const std::string turnId{};
  const std::string projectId{};
  const std::optional<std::string> organizationId{};
  const std::optional<std::string> hostId{};
  const std::optional<std::string> hostAccountId{};
  const std::optional<std::string> ticketId{};
  const std::optional<std::string> jobId{};
  const std::string role = "unknown";
  const std::string model = "unknown";
  const std::optional<std::string> backend{};
  const std::int64_t inputTokens = 0;
  const std::int64_t cachedInputTokens = 0;
  const std::int64_t cacheWriteInputTokens = 0;
  const std::int64_t outputTokens = 0;
  const std::int64_t reasoningOutputTokens = 0;
  const std::int64_t totalTokens = 0;
  const double ticketTokens = 0.0;
  const std::optional<std::int64_t> planTokenBudget{};
  const std::optional<double> storedWeeklyTokenAllowance{};
  const std::optional<std::string> tokenAllowanceSource{};  // "provider", "configured" are trusted
  const std::string startedAtIso8601{};
  const std::optional<std::string> completedAtIso8601{};
  const std::int64_t workingDurationMillis = 0;
  const std::string completionCalendarDate{};
  const std::vector<RivuUsageDayAllocation> dailyWorkingTime{};
  const std::optional<std::int64_t> attributablePlanPercent{};
  const std::optional<std::int64_t> planUsedPercentAtStart{};
  const std::optional<std::int64_t> planUsedPercentAtCompletion{};
  const std::optional<std::string> planWindowResetsAtIso8601{};
  const std::optional<std::int64_t> planWindowDurationMinutes{};
  const std::optional<double> attributablePlanPercentPrecise{};
  const std::optional<double> planUsedPercentAtStartPrecise{};
  const std::optional<double> planUsedPercentAtCompletionPrecise{};
  const std::string observedAtIso8601{};

  static RivuUsageRecord fromMap(const Value& map, const ValuePath& path = ValuePath("usage"));
  Value toMap() const;

  std::optional<double> weeklyTokenAllowance() const;
  // Claude turns are metered elsewhere, so they carry no attributable plan share here.
  std::optional<double> attributablePlanPercentValue() const;
  bool isComplete() const;
  // Which of two records of the same thread and turn to keep: final beats not final, then more
  // tokens, then completed, then the later observation (ties count as newer).
  bool isNewerThan(const RivuUsageRecord& other) const;
};

}  // namespace trevix
