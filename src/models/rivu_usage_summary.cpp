/*
 * Converts aggregated usage between its stored map and typed fields, and works out how much of a
 * weekly allowance it took. Decoding fills the token and allowance pairs from each other's keys,
 * as for single records, but keeps unreported token counters absent. Writing and the percentage
 * both go through the allowance rule shared with records, so an allowance that the rule rejects is
 * neither stored again nor divided by.
 */
#include "models/rivu_usage_summary.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "models/rivu_usage_decoding.h"
#include "models/rivu_usage_record.h"

namespace trevix {
namespace {

using D = RivuUsageDecoding;

// Present keys decode (null as 0); missing keys stay absent.
std::optional<std::int64_t> countIfPresent(const FieldReader& r, const char* key) {
  // The decoder returns a plain number, so without this check a counter that was never reported
  // could not be told from a reported zero.
  if (!r.has(key)) return std::nullopt;
  return D::boundedNonNegativeInteger(r.value(key), r.path().child(key));
}

}  // namespace

RivuUsageSummary RivuUsageSummary::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // Decoded ahead of the initializer because the result is both tested and rounded there; an
  // unusable budget stays absent.
  const auto budget = D::positiveDouble(r.value({"planTokenBudget", "weeklyTokenAllowance"}));
  return RivuUsageSummary{
      .totalTokens =
          D::rounded(D::boundedNonNegativeDouble(r.value({"totalTokens", "ticketTokens"}))),
      .ticketTokens = D::boundedNonNegativeDouble(r.value({"ticketTokens", "totalTokens"})),
      .planTokenBudget = budget ? std::optional(D::rounded(*budget)) : std::nullopt,
      .storedWeeklyTokenAllowance =
          D::boundedOptionalNonNegativeDouble(r.value({"weeklyTokenAllowance", "planTokenBudget"})),
      .workingDurationMillis = D::boundedNonNegativeInteger(
          r.value("workingDurationMillis"), r.path().child("workingDurationMillis")),
      .attributablePlanPercent = D::boundedPercent(r.value("attributablePlanPercent"),
                                                   r.path().child("attributablePlanPercent")),
      .attributablePlanPercentPrecise =
          D::boundedDecimalPercent(r.value("attributablePlanPercentPrecise")),
      .turnCount = D::boundedNonNegativeInteger(r.value("turnCount"), r.path().child("turnCount")),
      .inputTokens = countIfPresent(r, "inputTokens"),
      .cachedInputTokens = countIfPresent(r, "cachedInputTokens"),
      .cacheWriteInputTokens = countIfPresent(r, "cacheWriteInputTokens"),
      .outputTokens = countIfPresent(r, "outputTokens"),
      .reasoningOutputTokens = countIfPresent(r, "reasoningOutputTokens"),
      .usageIsFinal = r.optionalFlag("usageIsFinal"),
      .tokenAllowanceSource = r.optionalText("tokenAllowanceSource"),
  };
}

Value RivuUsageSummary::toMap() const {
  FieldWriter w(15);
  w.integer("totalTokens", totalTokens)
      .value("ticketTokens", ticketTokens.value_or(static_cast<double>(totalTokens)))
      .integerIfPresent("planTokenBudget", planTokenBudget);
  // The judged allowance is written, so it may come from the plan budget, and a rejected stored
  // value is left out.
  if (const auto allowance = weeklyTokenAllowance()) w.value("weeklyTokenAllowance", *allowance);
  w.integer("workingDurationMillis", workingDurationMillis)
      .optionalInteger("attributablePlanPercent", attributablePlanPercent);
  if (attributablePlanPercentPrecise) {
    w.value("attributablePlanPercentPrecise", *attributablePlanPercentPrecise);
  }
  // Counters that are absent stay out of the map, so decoding it again keeps them absent, while a
  // counter of 0 is written and comes back as 0.
  return w.integer("turnCount", turnCount)
      .integerIfPresent("inputTokens", inputTokens)
      .integerIfPresent("cachedInputTokens", cachedInputTokens)
      .integerIfPresent("cacheWriteInputTokens", cacheWriteInputTokens)
      .integerIfPresent("outputTokens", outputTokens)
      .integerIfPresent("reasoningOutputTokens", reasoningOutputTokens)
      .flagIfPresent("usageIsFinal", usageIsFinal)
      .textIfPresent("tokenAllowanceSource", tokenAllowanceSource)
      .take();
}

std::optional<double> RivuUsageSummary::weeklyTokenAllowance() const {
  return rivuWeeklyTokenAllowance(storedWeeklyTokenAllowance, planTokenBudget,
                                  tokenAllowanceSource);
}

// With 250000 ticket tokens and an allowance of 1000000 the result is 25.0. Without a ticket
// figure, a total of 1500000 gives 150.0, and no cap is applied.
std::optional<double> RivuUsageSummary::ticketPlanBudgetPercentValue() const {
  const auto allowance = weeklyTokenAllowance();
  // The stored share is only a fallback, with the precise value first. Unlike the query on a
  // single record, it does not look at the backend or model.
  if (!allowance) {
    if (attributablePlanPercentPrecise) return attributablePlanPercentPrecise;
    if (attributablePlanPercent) return static_cast<double>(*attributablePlanPercent);
    return std::nullopt;
  }
  // The allowance rule lets through only finite values above zero, so this cannot divide by zero.
  return ticketTokens.value_or(static_cast<double>(totalTokens)) / *allowance * 100.0;
}

}  // namespace trevix
