#pragma once

// The agent client for "codex": the Codex app-server over JSON-RPC (a child process over its
// standard streams, or a WebSocket to a running server), with one `codex exec --json` process per
// turn as a fallback once the app-server cannot be used (CodexExecFallback). What it knows of
// each thread lives in one CodexThreadState.
//
// Lifetime: created by create() and held by std::shared_ptr; every coroutine keeps a weak guard
// and stops at its next await once the client is disposed or gone. Runs on the event loop of the
// thread that created it. dispose() fails pending requests, stops every process, clears the
// per-thread state and closes `events`; the client is not used afterwards.

#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_image_source_policy.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/codex/codex_exec_fallback.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "models/rivu_model_option.h"
#include "platform/process/child_process.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class AgentImageDownloader;
class Clock;
class CodexAppServerChannel;
class CodexImageInput;
class CodexThreads;
class CodexTokenUsage;
class RivuParentWatchedProcess;

struct CodexAppServerClientSettings {
  Clock* clock = nullptr;                         // required; outlives the client
  RivuParentWatchedProcess* processes = nullptr;  // required; outlives the client
  // Defaults: CodexProcessUtilities::resolveCodexExecutable() and the trimmed
  // TREVIX_RIVU_CODEX_APP_SERVER_URL.
  std::optional<std::string> executable;
  std::optional<std::string> remoteServerUrl;
  // Default: AgentImageSourcePolicy::fromEnvironment().
  std::optional<AgentImageSourcePolicy> imagePolicy;
  // Default: an HTTP downloader on the clock.
  std::shared_ptr<AgentImageDownloader> imageDownloader;
  // Where the two transport diagnostics go; default: the application's standard error.
  std::function<void(const std::string&)> diagnostics;
  // Default: the application's environment at each start.
  std::optional<ProcessEnvironment> environment;
  // Default: the system's temporary folder.
  std::optional<std::string> temporaryFolder;
  // The longest output line kept; past it the app-server's transport ends and an exec turn fails.
  std::size_t maxOutputLineBytes = agent_vendor::kMaxOutputLineBytes;
};

struct CodexChannelHandlers;
class CodexAppServerClient;
CodexChannelHandlers channelHandlers(std::weak_ptr<CodexAppServerClient> weak,
                                     std::shared_ptr<const CodexAppServerChannel*> token);

class CodexAppServerClient final : public AgentClient,
                                   public std::enable_shared_from_this<CodexAppServerClient> {
 public:
  static constexpr Duration kRequestTimeout = std::chrono::seconds(30);
  static constexpr Duration kSteerWait = std::chrono::seconds(10);
  static constexpr Duration kVersionProbeTimeout = std::chrono::seconds(20);
  static constexpr int kInitializeAttempts = 3;

  // Nothing is started.
  static std::shared_ptr<CodexAppServerClient> create(CodexAppServerClientSettings settings);
  ~CodexAppServerClient() override;

  std::string backend() const override { return "codex"; }
  AgentCapabilities capabilities() const override { return {true, false}; }
  Stream<AgentEvent> events() const override;
  bool isConnected() const override;
  bool sharesLocalFiles() const override;
  bool isAwaitingSignIn() const override { return false; }

  QCoro::Task<void> initialize() override;
  QCoro::Task<void> dispose() override;
  QCoro::Task<AgentBackendStatus> probeStatus() override;
  QCoro::Task<AgentBackendStatus> install() override;
  QCoro::Task<AgentBackendStatus> signIn() override;
  QCoro::Task<AgentBackendStatus> waitForSignIn() override;
  QCoro::Task<void> cancelSignIn() override;
  QCoro::Task<std::vector<Value>> listModels() override;
  QCoro::Task<Value> readAccountRateLimits() override;
  QCoro::Task<std::string> startThread(AgentThreadStart request) override;
  QCoro::Task<void> resumeThread(AgentThreadResume request) override;
  QCoro::Task<void> startTurn(AgentTurnStart request) override;
  QCoro::Task<void> steerTurn(AgentTurnSteer request) override;
  QCoro::Task<void> interruptTurn(std::string threadId) override;
  QCoro::Task<std::optional<std::string>> activeTurnId(std::string threadId) override;
  QCoro::Task<void> archiveThread(std::string threadId) override;
  QCoro::Task<void> setThreadName(std::string name, std::string threadId) override;

  QCoro::Task<AgentThreadHistoryPage> listTurns(std::string threadId);
  // The models the app-server lists, read once per process (none when it cannot say): what a
  // tier, a stop or a fallback asks for is fitted to them before it is sent.
  QCoro::Task<std::vector<RivuModelOption>> liveModels();

  bool usesRemoteServer() const;
  bool isExecFallbackActive() const { return m_execFallback; }
  bool isDisposed() const { return m_disposed; }
  const std::string& executable() const { return m_executable; }

 private:
  friend CodexChannelHandlers channelHandlers(std::weak_ptr<CodexAppServerClient>,
                                              std::shared_ptr<const CodexAppServerChannel*>);
  explicit CodexAppServerClient(CodexAppServerClientSettings settings);

  // Transport.
  QCoro::Task<void> start();
  QCoro::Task<void> startChannel();
  QCoro::Task<Value> send(std::string method, Value params);
  void writeMessage(const Value& message);
  void emitEvent(std::string method, Value params);
  void handleLine(const std::string& line);
  void handleNotification(const std::string& method, Value params);
  void channelEnded(const CodexAppServerChannel* channel, std::optional<int> code,
                    std::optional<std::string> error);
  QCoro::Task<void> runInitialize();
  QCoro::Task<void> resetTransport(std::exception_ptr error);
  void activateExecFallback(std::exception_ptr error);
  void failPending(const std::exception_ptr& error);
  bool hasTransport() const { return m_channel != nullptr; }
  QCoro::Task<bool> executableRuns();
  ProcessEnvironment agentEnvironment() const;
  void writeDiagnostic(const std::string& line) const;

  // Threads and turns.
  // Rule 1 of the authority rules: a refused turn is interrupted, the refusal rethrown.
  QCoro::Task<void> validateStartedTurnAuthority(AgentAuthorityCallback assertAuthority,
                                                 std::string threadId);
  // One "thread/resume" (after a "thread/unarchive" when asked): null once resumed, else the
  // failure.
  struct Attempt {
    std::exception_ptr failure;  // a task's value cannot be an exception_ptr itself
  };
  QCoro::Task<Attempt> tryResume(std::string threadId, Value params, bool unarchiveFirst);

  // Tool calls, approvals and usage.
  void handleDynamicToolCall(Value params, Value requestId);
  bool handleApprovalRequest(const std::string& method, const Value& params,
                             const Value& requestId);
  void answer(const Value& requestId, Value result);

  Clock& m_clock;
  RivuParentWatchedProcess& m_processes;
  std::string m_executable;
  std::optional<std::string> m_remoteServerUrl;
  std::function<void(const std::string&)> m_diagnostics;
  std::optional<ProcessEnvironment> m_environment;
  std::size_t m_maxOutputLineBytes;
  std::shared_ptr<CodexImageInput> m_imageInput;
  std::unique_ptr<CodexTokenUsage> m_usage;
  StreamController<AgentEvent> m_events{StreamKind::Broadcast};

  std::map<std::int64_t, Completer<Value>> m_pending;
  std::shared_ptr<CodexAppServerChannel> m_channel;
  std::optional<Future<void>> m_startInFlight;
  std::optional<Future<void>> m_initializeInFlight;
  std::int64_t m_nextRequestId = 0;
  bool m_initialized = false;
  bool m_execFallback = false;
  bool m_disposed = false;

  std::optional<std::vector<RivuModelOption>> m_liveModels;
  const std::shared_ptr<CodexThreads> m_threads;
  std::shared_ptr<CodexExecFallback> m_fallback;
};

}  // namespace trevix
