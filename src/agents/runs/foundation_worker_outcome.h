#pragma once

// The worker's declared outcome of one turn, as its finish tool reports it, and that tool. The
// least form: the state and the summary; the remaining requirements, delivery action ids and the
// readiness checks come with the worker tools' own part of the road.

#include "agents/runtimes/agent_dynamic_tool.h"
#include "base/value.h"

#include <functional>
#include <optional>
#include <string>

namespace trevix {

struct FoundationWorkerOutcome {
  std::string state;    // "ready", "incomplete", "blocked" or "stopped"
  std::string summary;  // trimmed, never empty

  bool isReady() const { return state == "ready"; }

  // Throws Error "format_error" "Report ready, incomplete, blocked, or stopped with a useful
  // summary." for another state or a blank summary.
  static FoundationWorkerOutcome fromMap(const Value& map);

  friend bool operator==(const FoundationWorkerOutcome&, const FoundationWorkerOutcome&) = default;
};

class FoundationWorkerTools {
 public:
  static constexpr const char* kFinishWork = "trevix_finish_work";

  // Stores the outcome on the executor; throws when the execution is stopping or finished.
  using AcceptOutcome = std::function<void(FoundationWorkerOutcome)>;

  static AgentDynamicTool finishWorkTool();
  // The worker's tool call: the finish tool records its outcome through `accept`; any failure is
  // an unsuccessful result with the error's text, the executor left unchanged.
  static AgentDynamicToolResult handle(const std::string& name,
                                       const std::optional<Value>& arguments,
                                       const AcceptOutcome& accept);
};

}  // namespace trevix
