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
  const std::int64_t totalTokens = 0;
  // Written as the total when a summary built in code has no ticket figure.
  const std::optional<double> ticketTokens{};
  const std::optional<std::int64_t> planTokenBudget{};
  const std::optional<double> storedWeeklyTokenAllowance{};
  const std::int64_t workingDurationMillis = 0;
  const std::optional<std::int64_t> attributablePlanPercent{};
  const std::optional<double> attributablePlanPercentPrecise{};
  const std::int64_t turnCount = 0;
  const std::optional<std::int64_t> inputTokens{};
  const std::optional<std::int64_t> cachedInputTokens{};
  const std::optional<std::int64_t> cacheWriteInputTokens{};
  const std::optional<std::int64_t> outputTokens{};
  const std::optional<std::int64_t> reasoningOutputTokens{};
  const std::optional<bool> usageIsFinal{};
  const std::optional<std::string> tokenAllowanceSource{};

  static RivuUsageSummary fromMap(const Value& map,
                                  const ValuePath& path = ValuePath("usageSummary"));
  Value toMap() const;

  std::optional<double> weeklyTokenAllowance() const;
  // The ticket figure as a share of the weekly allowance (may exceed 100), or the stored plan
  // share when there is no allowance.
  std::optional<double> ticketPlanBudgetPercentValue() const;
};

}  // namespace trevix
