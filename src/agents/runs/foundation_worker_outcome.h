#pragma once

// The worker's declared outcome of one turn, as its finish tool reports it, and that tool.

#include "agents/runs/foundation_project_configuration.h"
#include "agents/runtimes/agent_dynamic_tool.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct FoundationWorkerOutcome {
  std::string state;    // "ready", "incomplete", "blocked" or "stopped"
  std::string summary;  // trimmed, never empty
  // Each trimmed, 1 to 2000 characters; at most 20.
  std::vector<std::string> remainingRequirements{};
  // Trimmed, repeats removed in order; none when the key was missing or null.
  std::optional<std::vector<std::string>> requiredDeliveryActionIds{};

  static constexpr std::size_t kMaximumListItems = 20;
  static constexpr std::size_t kMaximumRequirementLength = 2000;
  static constexpr std::size_t kMaximumActionIdLength = 120;

  bool isReady() const { return state == "ready"; }

  // Checks the state and summary, the remaining requirements (a list, bounded, empty when
  // ready) and the delivery action ids, in that order; each refusal is an Error "format_error"
  // whose text tells the worker how to report again.
  static FoundationWorkerOutcome fromMap(const Value& map);

  friend bool operator==(const FoundationWorkerOutcome&, const FoundationWorkerOutcome&) = default;
};

class FoundationMainChatTools;

// The handler of one worker thread's tool calls: the shared conversation tools, the finish tool
// and, with the grant, the project configuration tool. It keeps no state of its own; every hook
// is set when it is built. Calls never throw: each error is an unsuccessful result whose text is
// the error's text, and nothing is recorded.
//
// Lifetime: built each time the worker's thread is started or restored and owned by the tool
// handler handed to the client; the hooks hold the executor weakly. Runs on the event loop.
class FoundationWorkerTools {
 public:
  static constexpr const char* kFinishWork = "trevix_finish_work";
  static constexpr const char* kProjectConfigure = "trevix_project_configure";

  struct Hooks {
    // The catalog's handler, configured for the run without a conversation lease.
    std::shared_ptr<FoundationMainChatTools> conversationTools;
    // Stores the outcome on the executor; throws when the execution is stopping or finished.
    std::function<void(FoundationWorkerOutcome)> acceptOutcome;
    // Every id must name an action of the project's committed delivery catalog; throws.
    std::function<QCoro::Task<void>(std::vector<std::string>)> validateDeliveryActionIds;
    // A ready outcome's check of the prepared ticket lane; throws.
    std::function<QCoro::Task<void>()> confirmReadiness;
    // The project configuration change the run still owes, if any.
    std::function<std::optional<std::string>()> configurationBlocker;
    // Present only when the run carries the configuration grant: applies the decoded request
    // map and answers the verified result.
    std::function<QCoro::Task<FoundationProjectConfigurationResult>(Value)> applyConfiguration;
    std::function<void(FoundationProjectConfigurationResult)> configurationApplied;
    std::function<void(std::optional<Value>, std::exception_ptr)> configurationRejected;
  };

  explicit FoundationWorkerTools(Hooks hooks);

  // The conversation catalog's tools, the finish tool and, with the grant, the configuration
  // tool, in that order.
  static std::vector<AgentDynamicTool> specificationsFor(bool ownsProjectConfiguration);
  static AgentDynamicTool finishWorkTool();
  static AgentDynamicTool projectConfigureTool();

  QCoro::Task<AgentDynamicToolResult> call(std::string name, std::optional<Value> arguments);
  QCoro::Task<AgentDynamicToolResult> configureProject(std::optional<Value> arguments);

 private:
  QCoro::Task<AgentDynamicToolResult> finishWork(std::optional<Value> arguments);

  Hooks m_hooks;
};

}  // namespace trevix
