#pragma once

// The per-turn state of the usage meter: for each turn (by its turn key) when it started, whom it
// works for, the plan window at its start, its token breakdown so far and its completion; and the
// usage record each change makes. At most 256 completed and 256 unfinished turns are kept, the
// oldest dropped first. Synchronous; runs on the engine's event loop inside its meter.

#include "agents/usage/usage_attribution.h"
#include "agents/usage/usage_rate_limits.h"
#include "base/time.h"
#include "base/value.h"
#include "models/rivu_usage_record.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class UsageTurnMeter {
 public:
  static constexpr std::size_t kCompletedTurns = 256;
  static constexpr std::size_t kUnfinishedTurns = 256;
  // A configured budget of exactly this was written by older hosts as a placeholder (2^26).
  static constexpr std::int64_t kPlaceholderBudget = 67'108'864;

  // What a change of a turn is measured against.
  struct Moment {
    Instant now;
    const Value& rateLimits;  // the merged provider rate limits
    // The organization, host and host account of a project's records; none leaves them out.
    const std::function<Value(std::string projectId)>* hostContext = nullptr;
  };
  // The attribution of a thread; never throws (the meter's owner records lookup failures).
  using Attributions = std::function<UsageAttribution(const std::string& threadId)>;

  explicit UsageTurnMeter(Attributions attributions);

  // The thread id, "::" and the turn id.
  static std::string turnKey(std::string_view threadId, std::string_view turnId);
  // The turn key as a URI component: the colons are encoded too.
  static std::string recordId(std::string_view turnKey);

  // "turn/started".
  void rememberTurnStart(const Value& params, const Moment& moment);
  // "thread/tokenUsage/updated": the turn's record, when the update counts.
  std::optional<RivuUsageRecord> applyTokenUsage(const Value& params, const Moment& moment);
  // "turn/completed": the completed record once the turn has token usage.
  std::optional<RivuUsageRecord> completeTurn(const Value& params, const Moment& moment);

  std::size_t turnCount() const { return m_turns.size(); }

 private:
  struct TurnSlot {
    std::optional<Instant> startedAt;
    std::optional<UsageAttribution> attribution;
    std::optional<UsageBindingWindow> startWindow;
    std::optional<Value> usage;
    std::optional<Value> completedTurn;
  };

  TurnSlot& slot(const std::string& key);
  void markCompleted(const std::string& key);
  void drop(const std::string& key);
  const UsageAttribution& attributionOf(TurnSlot& turn, const std::string& threadId);
  std::optional<RivuUsageRecord> persistTurn(const std::string& threadId,
                                             const std::string& turnId, const Moment& moment);
  RivuUsageRecord buildRecord(const std::string& threadId, const std::string& turnId,
                              const TurnSlot& turn, const Moment& moment) const;

  Attributions m_attributions;
  std::map<std::string, TurnSlot> m_turns;
  std::deque<std::string> m_completedOrder;
  std::deque<std::string> m_unfinishedOrder;
};

}  // namespace trevix
