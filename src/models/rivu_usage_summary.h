#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// The aggregate of a ticket's or a turn's usage.
struct RivuUsageSummary {
  std::int64_t totalTokens = 0;
  // Written as the total when a summary built in code has no ticket figure.
  std::optional<double> ticketTokens{};
  std::optional<std::int64_t> planTokenBudget{};
  std::optional<double> storedWeeklyTokenAllowance{};
  std::int64_t workingDurationMillis = 0;
  std::optional<std::int64_t> attributablePlanPercent{};
  std::optional<double> attributablePlanPercentPrecise{};
  std::int64_t turnCount = 0;
  std::optional<std::int64_t> inputTokens{};
  std::optional<std::int64_t> cachedInputTokens{};
  std::optional<std::int64_t> cacheWriteInputTokens{};
  std::optional<std::int64_t> outputTokens{};
  std::optional<std::int64_t> reasoningOutputTokens{};
  std::optional<bool> usageIsFinal{};
  std::optional<std::string> tokenAllowanceSource{};

  static RivuUsageSummary fromMap(const Value& map,
                                  const ValuePath& path = ValuePath("usageSummary"));
  Value toMap() const;

  std::optional<double> weeklyTokenAllowance() const;
  // The ticket figure as a share of the weekly allowance (may exceed 100), or the stored plan
  // share when there is no allowance.
  std::optional<double> ticketPlanBudgetPercentValue() const;
};

}  // namespace trevix
