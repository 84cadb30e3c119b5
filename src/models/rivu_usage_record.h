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
  std::string calendarDate{};  // "YYYY-MM-DD"
  std::int64_t workingDurationMillis = 0;

  static RivuUsageDayAllocation fromMap(const Value& map,
                                        const ValuePath& path = ValuePath("usageDayAllocation"));
  Value toMap() const;
};

// The usage that one agent turn left.
struct RivuUsageRecord {
  std::string id{};
  std::optional<bool> tokenUsageIsFinal{};
  std::string threadId{};
  std::string turnId{};
  std::string projectId{};
  std::optional<std::string> organizationId{};
  std::optional<std::string> hostId{};
  std::optional<std::string> hostAccountId{};
  std::optional<std::string> ticketId{};
  std::optional<std::string> jobId{};
  std::string role = "unknown";
  std::string model = "unknown";
  std::optional<std::string> backend{};
  std::int64_t inputTokens = 0;
  std::int64_t cachedInputTokens = 0;
  std::int64_t cacheWriteInputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t reasoningOutputTokens = 0;
  std::int64_t totalTokens = 0;
  double ticketTokens = 0.0;
  std::optional<std::int64_t> planTokenBudget{};
  std::optional<double> storedWeeklyTokenAllowance{};
  std::optional<std::string> tokenAllowanceSource{};  // "provider", "configured" are trusted
  std::string startedAtIso8601{};
  std::optional<std::string> completedAtIso8601{};
  std::int64_t workingDurationMillis = 0;
  std::string completionCalendarDate{};
  std::vector<RivuUsageDayAllocation> dailyWorkingTime{};
  std::optional<std::int64_t> attributablePlanPercent{};
  std::optional<std::int64_t> planUsedPercentAtStart{};
  std::optional<std::int64_t> planUsedPercentAtCompletion{};
  std::optional<std::string> planWindowResetsAtIso8601{};
  std::optional<std::int64_t> planWindowDurationMinutes{};
  std::optional<double> attributablePlanPercentPrecise{};
  std::optional<double> planUsedPercentAtStartPrecise{};
  std::optional<double> planUsedPercentAtCompletionPrecise{};
  std::string observedAtIso8601{};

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
