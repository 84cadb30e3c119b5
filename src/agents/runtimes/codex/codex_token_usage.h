#pragma once

// Turns the app-server's cumulative token counts of a thread into the usage of each turn. Lives
// as long as its client. It keeps a baseline and the latest counts per turn until the turn has
// ended and kEndedTurnsKept later turns have ended (a late report of a turn still finds them);
// per thread it keeps the totals, by which a new app-server process whose counts start from zero
// is recognised (the backwards rule).

#include "base/value.h"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace trevix {

class CodexTokenUsage {
 public:
  // The six counters, in order, read as non-negative whole numbers.
  static Value counters(const Value& map);

  // "turn/started": the turn counts for the thread from now on.
  void turnStarted(const std::string& threadId, const std::string& turnId);
  // "turn/completed" with status "completed": the synthesised final usage event's params, when the
  // turn has both a baseline and latest counters.
  std::optional<Value> finalUsage(const std::string& threadId, const std::string& turnId) const;
  // "thread/tokenUsage/updated": the params with "last" rewritten to the turn's usage so far.
  Value normalized(const Value& params);
  // "turn/completed", whatever its status: the turn's counts go once kEndedTurnsKept later turns
  // have ended.
  void turnEnded(const std::string& threadId, const std::string& turnId);

  static constexpr std::size_t kEndedTurnsKept = 8;
  // The turns whose counts are kept, ended or not.
  std::size_t keptTurns() const { return m_turnBaselines.size(); }

 private:
  static std::string turnKey(const std::string& threadId, const std::string& turnId);
  static Value difference(const Value& latest, const Value& baseline);

  std::map<std::string, std::string> m_usageTurnByThread;
  std::map<std::string, Value> m_threadTotals;
  std::map<std::string, Value> m_turnBaselines;
  std::map<std::string, Value> m_turnLatest;
  // The ended turns whose counts are still kept, oldest first.
  std::deque<std::string> m_endedTurns;
};

}  // namespace trevix
