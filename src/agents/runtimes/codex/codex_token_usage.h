#pragma once

// Turns the app-server's cumulative token counts of a thread into the usage of each turn. Lives
// as long as its client; grows by one baseline and one latest set per turn, on purpose: a new
// app-server process whose counts start from zero is recognised by the backwards rule.

#include "base/value.h"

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

 private:
  static std::string turnKey(const std::string& threadId, const std::string& turnId);
  static Value difference(const Value& latest, const Value& baseline);

  std::map<std::string, std::string> m_usageTurnByThread;
  std::map<std::string, Value> m_threadTotals;
  std::map<std::string, Value> m_turnBaselines;
  std::map<std::string, Value> m_turnLatest;
};

}  // namespace trevix
