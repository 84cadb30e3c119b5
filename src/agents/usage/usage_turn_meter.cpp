/*
 * Turns the start, token usage and completion events of a turn into usage records. An accepted
 * event finds the turn's slot by thread and turn id, or creates it, so usage may arrive before the
 * start or after the completion. Usage and completion then go through persistTurn to buildRecord,
 * which makes a whole new record from the slot and the given moment. No record is made until the
 * slot has token usage. The map of slots and the two order queues change together: a kept turn
 * stands in exactly one queue.
 */
#include "agents/usage/usage_turn_meter.h"

#include "agents/usage/usage_time.h"
#include "base/text.h"
#include "models/rivu_number_text.h"
#include "models/rivu_usage_decoding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace trevix {

namespace {

// Counts under these keys cannot fall between the interim updates of a turn; the other keys of a
// breakdown take the newest value.
constexpr std::array<const char*, 6> kMeterTokenKeys = {"inputTokens",  "cachedInputTokens",
                                                   "cacheWriteInputTokens", "outputTokens",
                                                   "reasoningOutputTokens", "totalTokens"};

// A missing key and a value that is not a text both give an empty string, which the callers treat
// as no id.
std::string meterText(const Value& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The pointer leads into `map` itself, so it is usable only while that map lives unchanged. Null
// stands for a missing key as well as for a value that is not an object.
const Value* meterMap(const Value& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_object() ? &*found : nullptr;
}

// Numbers truncated toward zero, texts parsed as integers; negative or unreadable values 0,
// values above 2^53 - 1 lowered to it.
std::int64_t meterCount(const Value& value) {
  std::optional<std::int64_t> read;
  if (value.is_number_integer()) {
    read = value.is_number_unsigned() ? RivuUsageDecoding::kMaxValue : integerValue(value);
  } else if (value.is_number()) {
    const double real = value.get<double>();
    // NaN and infinity leave `read` empty and so count as 0. The clamp comes before the cast
    // because converting a double outside the range of int64 is undefined. Its lower end only has
    // to mark a negative: -7.9 becomes -1 here and 0 below.
    if (std::isfinite(real)) read = static_cast<std::int64_t>(std::clamp(std::trunc(real), -1.0, 9e15));
  } else if (value.is_string()) {
    read = numbertext::parseInteger(value.get_ref<const std::string&>(),
                                    numbertext::Overflow::Saturate);
  }
  if (!read || *read < 0) return 0;
  return std::min(*read, RivuUsageDecoding::kMaxValue);
}

std::int64_t meterTokens(const Value& breakdown, const char* key) {
  const auto found = breakdown.find(key);
  return found == breakdown.end() ? 0 : meterCount(*found);
}

// An integer, or a text that parses as one, of at least 1.
std::optional<std::int64_t> meterPositive(const Value& value) {
  // Stricter than meterCount, since an unreadable budget must stay absent rather than become a
  // number: a real such as 5000.0 gives none, and so does a text too large for the integer.
  std::optional<std::int64_t> read;
  if (value.is_number_integer()) {
    read = integerValue(value);
  } else if (value.is_string()) {
    read = numbertext::parseInteger(value.get_ref<const std::string&>(),
                                    numbertext::Overflow::Reject);
  }
  if (!read || *read < 1) return std::nullopt;
  return read;
}

// Decides whether the provider rate limits of the moment apply to a turn. The match is exact after
// trimming, so " codex " counts, but "Codex" and an absent backend do not.
bool meterUsesCodexLimits(const UsageAttribution& attribution) {
  return text::trim(attribution.backend.value_or("")) == "codex";
}

bool meterBlank(const std::optional<std::string>& text) {
  return !text || text::trim(*text).empty();
}

// The context comes from a callback, so a value that is not an object gives none instead of being
// searched. An empty text is passed on as it is.
std::optional<std::string> meterContextText(const Value& context, const char* key) {
  if (!context.is_object()) return std::nullopt;
  const auto found = context.find(key);
  if (found == context.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The ids of a turn event: "threadId", and the turn map's "id" or else "turnId".
struct MeterTurnIds {
  std::string threadId;
  std::string turnId;
  // Stays an empty object when the event has no turn map, so lookups in it find nothing.
  Value turn = Value::object();
};

// Copies the turn map out of the event, because completeTurn keeps it in the slot after the event
// is gone.
MeterTurnIds meterTurnIds(const Value& params) {
  MeterTurnIds ids{.threadId = meterText(params, "threadId")};
  if (const Value* turn = meterMap(params, "turn")) ids.turn = *turn;
  ids.turnId = meterText(ids.turn, "id");
  if (ids.turnId.empty()) ids.turnId = meterText(params, "turnId");
  return ids;
}

}  // namespace

UsageTurnMeter::UsageTurnMeter(Attributions attributions)
    : m_attributions(std::move(attributions)) {}

std::string UsageTurnMeter::turnKey(std::string_view threadId, std::string_view turnId) {
  return std::string(threadId) + "::" + std::string(turnId);
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "a::b" gives
// "a%3A%3Ab" and "é" gives "%C3%A9". The result depends on the key alone, so all records of one
// turn share an id.
std::string UsageTurnMeter::recordId(std::string_view turnKey) {
  static constexpr std::string_view kKept = "-_.!~*'()";
  std::string encoded;
  for (const unsigned char c : turnKey) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letterOrDigit || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      encoded.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the ending null. The byte is unsigned, so
      // values above 127 also print as two digits.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

// Finds the turn or enters it as the newest unfinished one. A new key stands at the back of the
// queue, so trimming from the front cannot remove the slot that is returned. A turn dropped
// earlier starts again here with an empty slot.
UsageTurnMeter::TurnSlot& UsageTurnMeter::slot(const std::string& key) {
  const auto [found, added] = m_turns.try_emplace(key);
  if (added) {
    m_unfinishedOrder.push_back(key);
    // A turn that never completes would stay for good: the oldest unfinished ones go.
    while (m_unfinishedOrder.size() > kUnfinishedTurns) {
      // A copy, because drop takes its key by reference and erases the queue's own element.
      const std::string oldest = m_unfinishedOrder.front();
      drop(oldest);
    }
  }
  return m_turns.at(key);
}

// Moves the turn from the unfinished queue to the completed one. With 256 completed turns held,
// the next completion drops the turn that completed first.
void UsageTurnMeter::markCompleted(const std::string& key) {
  const auto unfinished = std::find(m_unfinishedOrder.begin(), m_unfinishedOrder.end(), key);
  if (unfinished == m_unfinishedOrder.end()) return;  // completed before: it keeps its place
  m_unfinishedOrder.erase(unfinished);
  m_completedOrder.push_back(key);
  while (m_completedOrder.size() > kCompletedTurns) {
    const std::string oldest = m_completedOrder.front();
    drop(oldest);
  }
}

// Clears the map and both queues, so the trimming loops shorten their queue on each pass and end.
void UsageTurnMeter::drop(const std::string& key) {
  m_turns.erase(key);
  std::erase(m_completedOrder, key);
  std::erase(m_unfinishedOrder, key);
}

// Asks for the thread's attribution once per slot and keeps the answer; persistTurn may replace it
// later.
const UsageAttribution& UsageTurnMeter::attributionOf(TurnSlot& turn, const std::string& threadId) {
  if (!turn.attribution) turn.attribution = m_attributions(threadId);
  return *turn.attribution;
}

// Makes no record and only stores what later ones need. A repeated start event keeps the first
// start time but takes the plan window again.
void UsageTurnMeter::rememberTurnStart(const Value& params, const Moment& moment) {
  const MeterTurnIds ids = meterTurnIds(params);
  if (ids.threadId.empty() || ids.turnId.empty()) return;
  TurnSlot& turn = slot(turnKey(ids.threadId, ids.turnId));
  if (!turn.startedAt) {
    // A start that is missing or unreadable, such as 0, falls back to the clock of the moment.
    const auto started = ids.turn.find("startedAt");
    turn.startedAt = (started != ids.turn.end() ? UsageTime::dateTimeFromUnixSeconds(*started)
                                                : std::nullopt)
                         .value_or(moment.now);
  }
  const UsageAttribution& attribution = attributionOf(turn, ids.threadId);
  turn.startWindow = meterUsesCodexLimits(attribution)
                         ? UsageRateLimits::bindingWindow(moment.rateLimits, moment.now)
                         : std::nullopt;
}

std::optional<RivuUsageRecord> UsageTurnMeter::applyTokenUsage(const Value& params,
                                                               const Moment& moment) {
  const std::string threadId = meterText(params, "threadId");
  const std::string turnId = meterText(params, "turnId");
  const Value* usage = meterMap(params, "tokenUsage");
  const Value* last = usage ? meterMap(*usage, "last") : nullptr;
  // Checked before a slot is made, so an unusable update cannot push out an older turn.
  if (threadId.empty() || turnId.empty() || !last) return std::nullopt;
  // Only the boolean true marks a final update; the text "true" does not.
  const bool final = usage->value("isFinal", Value()) == Value(true);
  const std::string key = turnKey(threadId, turnId);
  // Final counts are not reopened by a late interim update, but another final update still
  // replaces them.
  if (const auto held = m_turns.find(key); held != m_turns.end() && held->second.usage &&
                                            held->second.usage->value("isFinal", Value()) == Value(true) &&
                                            !final) {
    return std::nullopt;
  }
  // A budget beside "last" wins over one inside it.
  std::optional<std::int64_t> budget = UsageRateLimits::planTokenBudget(*usage);
  if (!budget) budget = UsageRateLimits::planTokenBudget(*last);

  TurnSlot& turn = slot(key);
  Value breakdown = *last;
  if (!final && turn.usage) {
    // Interim updates are laid over the held breakdown, and each token count keeps the higher
    // value: held 100 and new 80 stay 100. A final update skips this and replaces the breakdown,
    // even with lower counts.
    breakdown = *turn.usage;
    for (const auto& [name, value] : last->items()) breakdown[name] = value;
    for (const char* name : kMeterTokenKeys) {
      breakdown[name] = std::max(meterTokens(*turn.usage, name), meterTokens(*last, name));
    }
  } else if (!final) {
    for (const char* name : kMeterTokenKeys) breakdown[name] = meterTokens(*last, name);
  }
  // Kept inside the breakdown, so later interim updates that bring no budget inherit it.
  if (budget) breakdown["planTokenBudget"] = *budget;
  if (final) breakdown["isFinal"] = true;
  turn.usage = std::move(breakdown);
  attributionOf(turn, threadId);
  return persistTurn(threadId, turnId, moment);
}

std::optional<RivuUsageRecord> UsageTurnMeter::completeTurn(const Value& params,
                                                            const Moment& moment) {
  const MeterTurnIds ids = meterTurnIds(params);
  if (ids.threadId.empty() || ids.turnId.empty()) return std::nullopt;
  const std::string key = turnKey(ids.threadId, ids.turnId);
  // Stored even when no usage has come yet: the usage update that follows then yields a completed
  // record.
  slot(key).completedTurn = ids.turn;
  markCompleted(key);
  const auto held = m_turns.find(key);
  if (held == m_turns.end() || !held->second.usage) return std::nullopt;
  return persistTurn(ids.threadId, ids.turnId, moment);
}

std::optional<RivuUsageRecord> UsageTurnMeter::persistTurn(const std::string& threadId,
                                                           const std::string& turnId,
                                                           const Moment& moment) {
  const auto held = m_turns.find(turnKey(threadId, turnId));
  if (held == m_turns.end() || !held->second.usage) return std::nullopt;
  TurnSlot& turn = held->second;
  const UsageAttribution current = attributionOf(turn, threadId);
  // A conversation turn registered after a turn began keeps its project: an earlier guess
  // without a ticket or run gives way to it.
  const UsageAttribution registered = m_attributions(threadId);
  // Only a manager registration with another project replaces the held attribution, and only while
  // that one has neither job nor ticket. The new one stays in the slot for later records.
  if (registered.role == "manager" && !registered.projectId.empty() &&
      meterBlank(current.jobId) && meterBlank(current.ticketId) &&
      current.projectId != registered.projectId) {
    turn.attribution = registered;
  }
  return buildRecord(threadId, turnId, turn, moment);
}

// Requires `usage` and `attribution` to be filled, as both are dereferenced unchecked; persistTurn
// sees to that before the call.
RivuUsageRecord UsageTurnMeter::buildRecord(const std::string& threadId,
                                            const std::string& turnId, const TurnSlot& turn,
                                            const Moment& moment) const {
  const UsageAttribution& attribution = *turn.attribution;
  const Value& breakdown = *turn.usage;
  RivuUsageRecord record;
  record.id = recordId(turnKey(threadId, turnId));
  record.threadId = threadId;
  record.turnId = turnId;
  record.projectId = attribution.projectId;
  record.ticketId = attribution.ticketId;
  record.jobId = attribution.jobId;
  record.role = attribution.role;
  record.backend = attribution.backend;
  const std::string model = text::trim(attribution.model.value_or(""));
  record.model = model.empty() ? "unknown" : model;
  // The pointer may be null and the function behind it empty, so both are tested before the call.
  if (moment.hostContext && *moment.hostContext) {
    const Value context = (*moment.hostContext)(attribution.projectId);
    record.organizationId = meterContextText(context, "organizationId");
    record.hostId = meterContextText(context, "hostId");
    record.hostAccountId = meterContextText(context, "hostAccountId");
  }
  record.inputTokens = meterTokens(breakdown, "inputTokens");
  record.cachedInputTokens = meterTokens(breakdown, "cachedInputTokens");
  record.cacheWriteInputTokens = meterTokens(breakdown, "cacheWriteInputTokens");
  record.outputTokens = meterTokens(breakdown, "outputTokens");
  record.reasoningOutputTokens = meterTokens(breakdown, "reasoningOutputTokens");
  // The total is never below input plus output: a reported 0 with 900 in and 100 out gives 1000.
  // Each count is at most 2^53 - 1, so the sum fits the integer, and the cap keeps the conversion
  // to double below exact.
  record.totalTokens = std::min(
      std::max(meterTokens(breakdown, "totalTokens"), record.inputTokens + record.outputTokens),
      RivuUsageDecoding::kMaxValue);
  record.ticketTokens = static_cast<double>(record.totalTokens);

  std::optional<std::int64_t> configured;
  // The placeholder and values below 1 count as not configured, which lets a provider budget
  // through.
  if (attribution.configuredTokenBudget && *attribution.configuredTokenBudget != kPlaceholderBudget &&
      *attribution.configuredTokenBudget >= 1) {
    configured = attribution.configuredTokenBudget;
  }
  // The budget reported with the turn itself comes first; the general rate limits are asked only
  // for codex turns. A configured budget still wins over both.
  std::optional<std::int64_t> provided = meterPositive(breakdown.value("planTokenBudget", Value()));
  if (!provided && meterUsesCodexLimits(attribution)) {
    provided = UsageRateLimits::planTokenBudget(moment.rateLimits);
  }
  if (configured || provided) {
    record.planTokenBudget = configured ? configured : provided;
    record.storedWeeklyTokenAllowance = static_cast<double>(*record.planTokenBudget);
    record.tokenAllowanceSource = configured ? "configured" : "provider";
  }

  const bool completed = turn.completedTurn.has_value();
  // `startedAt` may be empty here, when usage or completion came without a start event. A running
  // turn passes no turn map.
  const UsageInterval interval = UsageTime::boundedInterval(
      completed, turn.startedAt, moment.now, completed ? &*turn.completedTurn : nullptr);
  record.startedAtIso8601 = interval.startedAt.toIso8601();
  if (interval.completedAt) {
    record.completedAtIso8601 = interval.completedAt->toIso8601();
    record.completionCalendarDate = UsageTime::calendarDate(*interval.completedAt);
  }
  record.workingDurationMillis = interval.workingDurationMillis;
  record.dailyWorkingTime = interval.dailyWorkingTime;

  const std::optional<UsageBindingWindow>& start = turn.startWindow;
  // The closing window is read only for completed codex turns, so records of a running turn carry
  // no completion percentages.
  const std::optional<UsageBindingWindow> end =
      completed && meterUsesCodexLimits(attribution)
          ? UsageRateLimits::bindingWindow(moment.rateLimits, moment.now)
          : std::nullopt;
  if (start) {
    record.planUsedPercentAtStart = start->usedPercent;
    record.planUsedPercentAtStartPrecise = start->usedPercentPrecise;
  }
  if (end) {
    record.planUsedPercentAtCompletion = end->usedPercent;
    record.planUsedPercentAtCompletionPrecise = end->usedPercentPrecise;
    if (end->resetsAt) record.planWindowResetsAtIso8601 = end->resetsAt->toIso8601();
    record.planWindowDurationMinutes = end->windowDurationMinutes;
  }
  record.attributablePlanPercent = UsageRateLimits::attributablePercent(end, start);
  record.attributablePlanPercentPrecise = UsageRateLimits::attributablePercentPrecise(end, start);
  record.observedAtIso8601 = moment.now.toIso8601();
  record.tokenUsageIsFinal = breakdown.value("isFinal", Value()) == Value(true);
  return record;
}

}  // namespace trevix
