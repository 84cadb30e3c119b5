#include "agents/runs/foundation_worker_outcome.h"

#include "agents/runs/foundation_run_failure.h"
#include "base/error.h"
#include "base/text.h"

#include <array>

namespace trevix {

namespace {

constexpr std::array<std::string_view, 4> kWorkerStates = {"ready", "incomplete", "blocked",
                                                           "stopped"};

}  // namespace

FoundationWorkerOutcome FoundationWorkerOutcome::fromMap(const Value& map) {
  const auto state = map.find("state");
  const auto summary = map.find("summary");
  const bool known =
      state != map.end() && state->is_string() &&
      std::find(kWorkerStates.begin(), kWorkerStates.end(), state->get<std::string>()) !=
          kWorkerStates.end();
  if (!known || summary == map.end() || !summary->is_string() ||
      text::trim(summary->get<std::string>()).empty()) {
    throw Error("format_error", "Report ready, incomplete, blocked, or stopped with a useful summary.");
  }
  return FoundationWorkerOutcome{.state = state->get<std::string>(),
                                 .summary = text::trim(summary->get<std::string>())};
}

AgentDynamicTool FoundationWorkerTools::finishWorkTool() {
  Value states = Value::array();
  for (const std::string_view state : kWorkerStates) states.push_back(std::string(state));
  return AgentDynamicTool{
      .name = kFinishWork,
      .description = "Report the source outcome for this exact execution turn. This acknowledges "
                     "readiness for validation, never a successful merge.",
      .inputSchema = Value{{"type", "object"},
                           {"additionalProperties", false},
                           {"required", Value::array({"state", "summary"})},
                           {"properties",
                            Value{{"state", Value{{"type", "string"}, {"enum", states}}},
                                  {"summary", Value{{"type", "string"}}}}}}};
}

AgentDynamicToolResult FoundationWorkerTools::handle(const std::string& name,
                                                     const std::optional<Value>& arguments,
                                                     const AcceptOutcome& accept) {
  if (name != kFinishWork) {
    return AgentDynamicToolResult{.success = false, .text = "Unknown Trevix Rivu tool: " + name};
  }
  try {
    Value decoded = arguments.value_or(Value());
    if (decoded.is_string()) decoded = Value::parse(decoded.get<std::string>());
    if (!decoded.is_object()) throw Error("format_error", "Tool arguments must be an object.");
    FoundationWorkerOutcome outcome = FoundationWorkerOutcome::fromMap(decoded);
    const std::string state = outcome.state;
    accept(std::move(outcome));
    if (state == "ready") {
      return AgentDynamicToolResult{
          .success = true,
          .text = "Recorded ready for validation. The coordinator will independently validate "
                  "the candidate, apply the saved review policy and wait for verified required "
                  "delivery actions; this does not claim the ticket is complete."};
    }
    return AgentDynamicToolResult{
        .success = true,
        .text = "Recorded " + state +
                ". The source will be checkpointed and the remaining requirements retained. "
                "Delivery will not begin until a ready source outcome is reported."};
  } catch (...) {
    return AgentDynamicToolResult{.success = false,
                                  .text = FoundationRunFailure::readable(std::current_exception())};
  }
}

}  // namespace trevix
