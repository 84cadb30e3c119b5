#pragma once

// The account side of the Claude client: its status and sign-in, the tool's installation, the
// models it lists and the usage windows of the signed-in account.
//
// Lifetime: a family of its client, owned by it and referring back to it. Its coroutines hold
// the client's weak guard and end (or throw OwnerDisposed) once the client is gone or disposed;
// a sign-in's process is stopped when the client is. Runs on the engine's event loop.

#include "agents/runtimes/agent_client.h"
#include "base/async/future.h"
#include "base/time.h"
#include "base/value.h"
#include "models/rivu_model_option.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChildProcess;
class ClaudeRivuClient;
class ClaudeUsage;
class RivuPlatformCommandRunner;

class ClaudeRivuClientAccount {
 public:
  ClaudeRivuClientAccount(ClaudeRivuClient& client, RivuPlatformCommandRunner* commandRunner,
                          std::optional<std::string> installerScriptUrl);
  ~ClaudeRivuClientAccount();

  bool isAwaitingSignIn() const { return m_signInProcess != nullptr; }
  QCoro::Task<AgentBackendStatus> probeStatus();
  QCoro::Task<AgentBackendStatus> install();
  QCoro::Task<AgentBackendStatus> signIn();
  QCoro::Task<AgentBackendStatus> waitForSignIn();
  QCoro::Task<void> cancelSignIn();
  QCoro::Task<std::vector<Value>> listModels();
  QCoro::Task<Value> readAccountRateLimits();
  // The models the tool lists, read once (none when it cannot say) and again by listModels().
  QCoro::Task<std::vector<RivuModelOption>> liveModels();
  // Folds one rate-limit event of a turn into the usage windows and announces them. Throws when
  // its reset time is not a number.
  void recordRateLimitInfo(const Value& info);

 private:
  QCoro::Task<AgentBackendStatus> completeSignInProcess(std::shared_ptr<ChildProcess> process);
  QCoro::Task<AgentBackendStatus> completeInstallation();
  QCoro::Task<std::vector<Value>> readModels();
  QCoro::Task<Value> readUsageScreen();
  QCoro::Task<std::optional<std::string>> readUsageAccountKey();
  void emitRateLimitWindows();

  ClaudeRivuClient& m_client;
  RivuPlatformCommandRunner* m_commandRunner = nullptr;
  std::optional<std::string> m_installerScriptUrl;
  std::shared_ptr<ChildProcess> m_signInProcess;
  std::optional<Future<AgentBackendStatus>> m_signInCompletion;
  std::optional<Future<AgentBackendStatus>> m_installation;
  std::optional<Future<std::vector<Value>>> m_modelRead;
  std::optional<std::vector<RivuModelOption>> m_liveModels;
  std::unique_ptr<ClaudeUsage> m_usage;
  std::optional<Instant> m_observedAt;
  std::optional<Future<Value>> m_usageRead;
};

}  // namespace trevix
