/*
 * Turns stored usage maps into records and back, and decides what a record's raw figures mean.
 * Decoding sends numbers through the shared usage decoder and lets related keys stand in for each
 * other, so a map holding just one of a pair still fills both fields. The allowance is kept raw on
 * decoding and judged on reading or writing, by one rule that summaries share. The remaining
 * queries read the fields without changing them, and one of them ranks two records so that a
 * caller can keep the better one.
 */
#include "models/rivu_usage_record.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "models/rivu_usage_decoding.h"

#include <cmath>

namespace trevix {
namespace {

using D = RivuUsageDecoding;

// A power of two is exact in a double, so the equality test against it needs no tolerance.
constexpr double kPlaceholderAllowance = 67'108'864.0;  // 2^26

std::int64_t count(const FieldReader& r, const char* key) {
  return D::boundedNonNegativeInteger(r.value(key), r.path().child(key));
}

std::optional<std::int64_t> percent(const FieldReader& r, const char* key) {
  return D::boundedPercent(r.value(key), r.path().child(key));
}

// Entries with an empty date are dropped because their time belongs to no day; the others keep
// their order. Two entries for the same date both stay, as nothing here merges them.
std::vector<RivuUsageDayAllocation> dayAllocations(const FieldReader& r) {
  std::vector<RivuUsageDayAllocation> days;
  for (auto& day : r.recordList<RivuUsageDayAllocation>("dailyWorkingTime")) {
    if (!day.calendarDate.empty()) days.push_back(std::move(day));
  }
  return days;
}

// The positive check comes before rounding, so an unusable budget stays absent instead of turning
// into a number that looks real.
std::optional<std::int64_t> roundedBudget(const FieldReader& r) {
  const auto budget = D::positiveDouble(r.value({"planTokenBudget", "weeklyTokenAllowance"}));
  if (!budget) return std::nullopt;
  return D::rounded(*budget);
}

}  // namespace

// The budget steps in only when the stored allowance is absent, not when it is unusable. With
// nothing stored and a budget of 500000 the result is 500000.0, but a stored 0 with that same
// budget gives no allowance.
std::optional<double> rivuWeeklyTokenAllowance(const std::optional<double>& storedAllowance,
                                               const std::optional<std::int64_t>& planTokenBudget,
                                               const std::optional<std::string>& source) {
  std::optional<double> allowance = storedAllowance;
  if (!allowance && planTokenBudget) allowance = static_cast<double>(*planTokenBudget);
  // The finite test is needed beside the sign test: NaN compares false with 0 and would otherwise
  // pass as an allowance.
  if (!allowance || !std::isfinite(*allowance) || *allowance <= 0) return std::nullopt;
  // An absent source differs from both names, so a placeholder without a source is dropped too.
  // The test also covers a placeholder that came from the plan budget.
  if (*allowance == kPlaceholderAllowance && source != "provider" && source != "configured") {
    return std::nullopt;
  }
  return allowance;
}

RivuUsageDayAllocation RivuUsageDayAllocation::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuUsageDayAllocation{
      .calendarDate = r.text("calendarDate"),
      .workingDurationMillis = count(r, "workingDurationMillis"),
  };
}

Value RivuUsageDayAllocation::toMap() const {
  return FieldWriter(2)
      .text("calendarDate", calendarDate)
      .integer("workingDurationMillis", workingDurationMillis)
      .take();
}

// The token total and the ticket figure are each read with the other's key as the alternative.
// Only the total is rounded, so a fraction survives in ticketTokens alone. Budget and stored
// allowance are paired the same way, but the budget must be positive while the allowance may be
// zero, which the allowance rule later treats as absent.
RivuUsageRecord RivuUsageRecord::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuUsageRecord{
      .id = r.text("id"),
      .tokenUsageIsFinal = r.optionalFlag("tokenUsageIsFinal"),
      .threadId = r.text("threadId"),
      .turnId = r.text("turnId"),
      .projectId = r.text("projectId"),
      .organizationId = r.optionalText("organizationId"),
      .hostId = r.optionalText("hostId"),
      .hostAccountId = r.optionalText("hostAccountId"),
      .ticketId = r.optionalText("ticketId"),
      .jobId = r.optionalText("jobId"),
      .role = r.text("role", "unknown"),
      .model = r.text("model", "unknown"),
      .backend = r.optionalText("backend"),
      .inputTokens = count(r, "inputTokens"),
      .cachedInputTokens = count(r, "cachedInputTokens"),
      .cacheWriteInputTokens = count(r, "cacheWriteInputTokens"),
      .outputTokens = count(r, "outputTokens"),
      .reasoningOutputTokens = count(r, "reasoningOutputTokens"),
      .totalTokens =
          D::rounded(D::boundedNonNegativeDouble(r.value({"totalTokens", "ticketTokens"}))),
      .ticketTokens = D::boundedNonNegativeDouble(r.value({"ticketTokens", "totalTokens"})),
      .planTokenBudget = roundedBudget(r),
      .storedWeeklyTokenAllowance =
          D::boundedOptionalNonNegativeDouble(r.value({"weeklyTokenAllowance", "planTokenBudget"})),
      .tokenAllowanceSource = r.optionalText("tokenAllowanceSource"),
      .startedAtIso8601 = r.text("startedAtIso8601"),
      .completedAtIso8601 = r.optionalText("completedAtIso8601"),
      .workingDurationMillis = count(r, "workingDurationMillis"),
      .completionCalendarDate = r.text("completionCalendarDate"),
      .dailyWorkingTime = dayAllocations(r),
      .attributablePlanPercent = percent(r, "attributablePlanPercent"),
      .planUsedPercentAtStart = percent(r, "planUsedPercentAtStart"),
      .planUsedPercentAtCompletion = percent(r, "planUsedPercentAtCompletion"),
      .planWindowResetsAtIso8601 = r.optionalText("planWindowResetsAtIso8601"),
      .planWindowDurationMinutes = D::boundedOptionalInteger(
          r.value("planWindowDurationMinutes"), r.path().child("planWindowDurationMinutes")),
      .attributablePlanPercentPrecise =
          D::boundedDecimalPercent(r.value("attributablePlanPercentPrecise")),
      .planUsedPercentAtStartPrecise =
          D::boundedDecimalPercent(r.value("planUsedPercentAtStartPrecise")),
      .planUsedPercentAtCompletionPrecise =
          D::boundedDecimalPercent(r.value("planUsedPercentAtCompletionPrecise")),
      .observedAtIso8601 = r.text("observedAtIso8601"),
  };
}

Value RivuUsageRecord::toMap() const {
  // Leaves the key out when there is no value, so an absent precise figure is not written as a
  // zero.
  const auto realIfPresent = [](FieldWriter& w, const char* key, const std::optional<double>& v) {
    if (v) w.value(key, *v);
  };
  FieldWriter w(38);
  w.text("id", id)
      .flagIfPresent("tokenUsageIsFinal", tokenUsageIsFinal)
      .text("threadId", threadId)
      .text("turnId", turnId)
      .text("projectId", projectId)
      .textIfPresent("organizationId", organizationId)
      .textIfPresent("hostId", hostId)
      .textIfPresent("hostAccountId", hostAccountId)
      .optionalText("ticketId", ticketId)
      .optionalText("jobId", jobId)
      .text("role", role)
      .text("model", model)
      .textIfPresent("backend", backend)
      .integer("inputTokens", inputTokens)
      .integer("cachedInputTokens", cachedInputTokens)
      .integer("cacheWriteInputTokens", cacheWriteInputTokens)
      .integer("outputTokens", outputTokens)
      .integer("reasoningOutputTokens", reasoningOutputTokens)
      .integer("totalTokens", totalTokens)
      .value("ticketTokens", ticketTokens)
      .integerIfPresent("planTokenBudget", planTokenBudget);
  // Writes the judged allowance, not the stored field, so a map read and written again can differ:
  // a stored 0 disappears, and a missing allowance is filled from the plan budget.
  realIfPresent(w, "weeklyTokenAllowance", weeklyTokenAllowance());
  w.textIfPresent("tokenAllowanceSource", tokenAllowanceSource)
      .text("startedAtIso8601", startedAtIso8601)
      .optionalText("completedAtIso8601", completedAtIso8601)
      .integer("workingDurationMillis", workingDurationMillis)
      .text("completionCalendarDate", completionCalendarDate)
      .recordList("dailyWorkingTime", dailyWorkingTime)
      .optionalInteger("attributablePlanPercent", attributablePlanPercent)
      .optionalInteger("planUsedPercentAtStart", planUsedPercentAtStart)
      .optionalInteger("planUsedPercentAtCompletion", planUsedPercentAtCompletion)
      .optionalText("planWindowResetsAtIso8601", planWindowResetsAtIso8601)
      .optionalInteger("planWindowDurationMinutes", planWindowDurationMinutes);
  realIfPresent(w, "attributablePlanPercentPrecise", attributablePlanPercentPrecise);
  realIfPresent(w, "planUsedPercentAtStartPrecise", planUsedPercentAtStartPrecise);
  realIfPresent(w, "planUsedPercentAtCompletionPrecise", planUsedPercentAtCompletionPrecise);
  w.text("observedAtIso8601", observedAtIso8601);
  return w.take();
}

std::optional<double> RivuUsageRecord::weeklyTokenAllowance() const {
  return rivuWeeklyTokenAllowance(storedWeeklyTokenAllowance, planTokenBudget,
                                  tokenAllowanceSource);
}

// A backend that is not blank decides alone, and the model is consulted only without one. Backend
// " Claude " gives no share, while backend "codex" gives its share even if the model starts with
// "claude". With no backend, model "Opus" gives none.
std::optional<double> RivuUsageRecord::attributablePlanPercentValue() const {
  const std::string lowerBackend = text::toLower(text::trim(backend.value_or("")));
  const std::string lowerModel = text::toLower(text::trim(model));
  if (!lowerBackend.empty()) {
    if (lowerBackend == "claude") return std::nullopt;
  } else if (lowerModel.starts_with("claude") || lowerModel == "opus" || lowerModel == "sonnet" ||
             lowerModel == "haiku") {
    return std::nullopt;
  }
  // The precise figure wins over the whole-number one, so 12.4 is returned even when 12 is stored
  // beside it.
  if (attributablePlanPercentPrecise) return attributablePlanPercentPrecise;
  if (attributablePlanPercent) return static_cast<double>(*attributablePlanPercent);
  return std::nullopt;
}

bool RivuUsageRecord::isComplete() const {
  // An empty completion time counts as not completed, just like a missing one.
  return completedAtIso8601 && !completedAtIso8601->empty();
}

// Equal records each count as newer than the other, so this is no strict ordering and must not
// serve as a comparator for std::sort.
bool RivuUsageRecord::isNewerThan(const RivuUsageRecord& other) const {
  const bool thisFinal = tokenUsageIsFinal.value_or(false);
  const bool otherFinal = other.tokenUsageIsFinal.value_or(false);
  if (thisFinal != otherFinal) return thisFinal;
  // Both flags are equal here, so totals are compared only between two records that are not final.
  // Two final records with totals 900 and 1000 skip this step and are ranked by completion and
  // observation time.
  if (!thisFinal && totalTokens != other.totalTokens) return totalTokens > other.totalTokens;
  if (isComplete() != other.isComplete()) return isComplete();
  // The times are compared as text, which follows time order only while both use the same format
  // and offset.
  return text::compareUtf16(observedAtIso8601, other.observedAtIso8601) >= 0;
}

}  // namespace trevix
