#pragma once

// The provider-neutral contract through which the host drives a coding agent. One client per
// backend lives as long as the account's host services; it is shared by every conversation turn
// and ticket run. Everything runs on the application's event loop. Thread, turn and account
// operations initialize the client first when it is not yet initialized. dispose() is final:
// `events` closes and later events are dropped.

#include "agents/runtimes/agent_backend.h"
#include "agents/runtimes/agent_dynamic_tool.h"
#include "agents/runtimes/agent_event.h"
#include "base/async/stream.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// Sandbox modes, kept per thread by the client.
namespace agent_sandbox {
inline constexpr const char* kReadOnly = "read-only";
inline constexpr const char* kWorkspaceWrite = "workspace-write";
inline constexpr const char* kDangerFullAccess = "danger-full-access";
}  // namespace agent_sandbox

struct AgentCapabilities {
  bool nativeDynamicTools = false;
  bool inTurnSteering = false;
};

struct AgentThreadStart {
  std::string developerInstructions;
  std::vector<AgentDynamicTool> tools;
  std::string model;
  AgentToolHandler toolHandler;
  std::string reasoningEffort;
  std::string workingDirectory;  // absolute
  std::string sandbox;
  std::optional<std::string> serviceTier;
};

struct AgentThreadResume {
  std::string developerInstructions;
  std::vector<AgentDynamicTool> tools;
  AgentToolHandler toolHandler;
  std::string workingDirectory;
  std::string sandbox;
  std::string threadId;
};

struct AgentTurnStart {
  AgentAuthorityCallback assertAuthority;
  std::vector<std::string> images;  // image sources; blank entries are ignored
  std::optional<std::string> model;
  std::string prompt;
  std::optional<std::string> reasoningEffort;
  std::string threadId;
  AgentAuthorityCallback beforeNativeTurnStarted;  // optional
  std::optional<std::string> developerInstructions;
  std::optional<std::string> serviceTier;
};

struct AgentTurnSteer {
  AgentAuthorityCallback assertAuthority;
  std::vector<std::string> images;
  std::string prompt;
  std::string threadId;
};

class AgentClient {
 public:
  virtual ~AgentClient() = default;

  virtual std::string backend() const = 0;
  virtual AgentCapabilities capabilities() const = 0;
  // One broadcast stream shared by all threads; an event emitted while nobody listens is lost.
  virtual Stream<AgentEvent> events() const = 0;
  virtual bool isConnected() const = 0;
  // A file path on this machine can be handed to the provider unchanged.
  virtual bool sharesLocalFiles() const = 0;
  virtual bool isAwaitingSignIn() const = 0;

  // Idempotent; concurrent calls share one attempt.
  virtual QCoro::Task<void> initialize() = 0;
  virtual QCoro::Task<void> dispose() = 0;

  // Never throws: a failure is the unavailable status.
  virtual QCoro::Task<AgentBackendStatus> probeStatus() = 0;
  virtual QCoro::Task<AgentBackendStatus> install() = 0;
  virtual QCoro::Task<AgentBackendStatus> signIn() = 0;
  virtual QCoro::Task<AgentBackendStatus> waitForSignIn() = 0;
  virtual QCoro::Task<void> cancelSignIn() = 0;

  virtual QCoro::Task<std::vector<Value>> listModels() = 0;
  virtual QCoro::Task<Value> readAccountRateLimits() = 0;

  virtual QCoro::Task<std::string> startThread(AgentThreadStart request) = 0;
  // Throws AgentThreadNotFoundException when the provider no longer has the thread.
  virtual QCoro::Task<void> resumeThread(AgentThreadResume request) = 0;
  virtual QCoro::Task<void> startTurn(AgentTurnStart request) = 0;
  virtual QCoro::Task<void> steerTurn(AgentTurnSteer request) = 0;
  virtual QCoro::Task<void> interruptTurn(std::string threadId) = 0;
  virtual QCoro::Task<std::optional<std::string>> activeTurnId(std::string threadId) = 0;
  virtual QCoro::Task<void> archiveThread(std::string threadId) = 0;
  // A blank name does nothing.
  virtual QCoro::Task<void> setThreadName(std::string name, std::string threadId) = 0;
};

}  // namespace trevix
