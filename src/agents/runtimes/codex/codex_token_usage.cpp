/*
 * Converts the running token totals of a thread into the usage of each single turn. A turn gets a
 * baseline, the thread's totals when it began, and its usage is the latest totals minus that
 * baseline. turnStarted sets the baseline when totals are known, normalized rewrites each report
 * and records the newest totals, and finalUsage reads the result. turnEnded bounds the memory by
 * dropping the oldest ended turns, so finalUsage has to be asked before that happens.
 */
#include "agents/runtimes/codex/codex_token_usage.h"

#include <algorithm>

#include "agents/runtimes/agent_token_counts.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace trevix {

namespace {

constexpr std::array<const char*, 6> kCounters{"inputTokens",           "cachedInputTokens",
                                               "cacheWriteInputTokens", "outputTokens",
                                               "reasoningOutputTokens", "totalTokens"};

// A counter that is not a finite number is 0; one past the largest count saturates.
std::int64_t counter(const Value& map, const char* key) {
  if (!map.is_object()) return 0;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number()) return 0;
  if (it->is_number_float() && !std::isfinite(it->get<double>())) return 0;
  return tokenCountOf(*it).value_or(0);
}

}  // namespace

// The result always holds all six counters, with 0 for those missing, so stored sets can be
// compared key by key.
Value CodexTokenUsage::counters(const Value& map) {
  Value set = Value::object();
  for (const char* key : kCounters) set[key] = counter(map, key);
  return set;
}

std::string CodexTokenUsage::turnKey(const std::string& threadId, const std::string& turnId) {
  return threadId + "::" + turnId;
}

Value CodexTokenUsage::difference(const Value& latest, const Value& baseline) {
  Value last = Value::object();
  for (const char* key : kCounters) {
    const std::int64_t value = counter(latest, key) - counter(baseline, key);
    // Counters are floored one by one: a latest value of 100 against a baseline of 120 gives 0,
    // not -20.
    last[key] = value < 0 ? 0 : value;
  }
  return last;
}

void CodexTokenUsage::turnStarted(const std::string& threadId, const std::string& turnId) {
  m_usageTurnByThread[threadId] = turnId;
  const auto totals = m_threadTotals.find(threadId);
  if (totals != m_threadTotals.end())
    m_turnBaselines.try_emplace(turnKey(threadId, turnId), totals->second);
}

std::optional<Value> CodexTokenUsage::finalUsage(const std::string& threadId,
                                                 const std::string& turnId) const {
  const std::string key = turnKey(threadId, turnId);
  const auto baseline = m_turnBaselines.find(key);
  const auto latest = m_turnLatest.find(key);
  // A turn that never reported usage has no latest totals and yields nothing, rather than a final
  // count of zeros.
  if (baseline == m_turnBaselines.end() || latest == m_turnLatest.end()) return std::nullopt;
  Value params = Value::object();
  params["threadId"] = threadId;
  params["turnId"] = turnId;
  params["tokenUsage"] = Value::object();
  params["tokenUsage"]["isFinal"] = true;
  params["tokenUsage"]["last"] = difference(latest->second, baseline->second);
  return params;
}

void CodexTokenUsage::turnEnded(const std::string& threadId, const std::string& turnId) {
  const std::string key = turnKey(threadId, turnId);
  // A repeated end must not queue the key twice, as that would use up a place and push out another
  // turn early.
  if (std::find(m_endedTurns.begin(), m_endedTurns.end(), key) != m_endedTurns.end()) return;
  m_endedTurns.push_back(key);
  // Counters outlive the end of their turn for a while, so late reports and finalUsage still find
  // them.
  while (m_endedTurns.size() > kEndedTurnsKept) {
    m_turnBaselines.erase(m_endedTurns.front());
    m_turnLatest.erase(m_endedTurns.front());
    m_endedTurns.pop_front();
  }
}

Value CodexTokenUsage::normalized(const Value& params) {
  if (!params.is_object()) return params;
  const auto thread = params.find("threadId");
  const auto turn = params.find("turnId");
  const auto usage = params.find("tokenUsage");
  if (thread == params.end() || !thread->is_string() || turn == params.end() ||
      !turn->is_string() || usage == params.end() || !usage->is_object()) {
    return params;
  }
  const auto total = usage->find("total");
  const auto last = usage->find("last");
  if (total == usage->end() || !total->is_object() || last == usage->end() || !last->is_object()) {
    return params;
  }
  if (const auto tokens = total->find("totalTokens");
      tokens == total->end() || !tokens->is_number()) {
    return params;
  }
  const std::string threadId = thread->get<std::string>();
  const std::string turnId = turn->get<std::string>();
  const std::string key = turnKey(threadId, turnId);

  Value current = counters(*total);
  // The first report claims the thread when no turnStarted came before it; otherwise the started
  // turn stays in place.
  m_usageTurnByThread.try_emplace(threadId, turnId);
  if (!m_turnBaselines.contains(key)) {
    const auto totals = m_threadTotals.find(threadId);
    // Stored totals above the reported ones cannot be a starting point, for example 5000 stored
    // against 300 reported.
    const bool usable = totals != m_threadTotals.end() &&
                        counter(totals->second, "totalTokens") <= counter(current, "totalTokens");
    if (usable) {
      m_turnBaselines[key] = totals->second;
    } else {
      Value baseline = Value::object();
      for (const char* name : kCounters) {
        // The baseline is then what the thread had used before this report: a total of 300 with a
        // last of 80 gives 220, so the turn starts at 80. The clamp covers a last larger than the
        // total.
        const std::int64_t value = counter(current, name) - counter(*last, name);
        baseline[name] = std::clamp<std::int64_t>(value, 0, counter(current, name));
      }
      m_turnBaselines[key] = std::move(baseline);
    }
  }
  if (const auto latest = m_turnLatest.find(key);
      latest != m_turnLatest.end() &&
      counter(latest->second, "totalTokens") > counter(current, "totalTokens")) {
    // A report that arrives out of order with a lower total is replaced by the stored set, so a
    // turn's usage does not shrink.
    current = latest->second;
  }
  m_turnLatest[key] = current;
  // Only the thread's current turn moves its totals; a late report from an earlier turn would
  // otherwise lower the baseline of the next one.
  if (m_usageTurnByThread[threadId] == turnId) m_threadTotals[threadId] = current;

  Value rewritten = params;
  Value& rewrittenLast = rewritten["tokenUsage"]["last"];
  const Value turnUsage = difference(current, m_turnBaselines[key]);
  // With a baseline of 1000, reports of 1200 and then 1500 give 200 and then 500: usage since the
  // turn began. Other fields, "total" included, stay as received.
  for (const char* name : kCounters) rewrittenLast[name] = turnUsage[name];
  return rewritten;
}

}  // namespace trevix
