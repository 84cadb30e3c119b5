#pragma once

// The agent client for "claude": no long-lived agent process; every turn is one print-mode run of
// the command-line tool with stream-json output and the prompt on standard input. A conversation
// is a Claude session whose UUID this client mints; the tool keeps the transcript, and later
// turns continue it with --resume. Steering replaces the running process.
//
// Lifetime: created by create() and held by std::shared_ptr; every coroutine keeps a weak guard
// and stops at its next await once the client is disposed or gone. Runs on the event loop of the
// thread that created it.

#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_image_source_policy.h"
#include "agents/runtimes/agent_vendor_models.h"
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
#include <set>
#include <string>
#include <vector>

namespace trevix {

class AgentImageDownloader;
class AgentProcessRuns;
struct AgentProcessRun;
class ClaudeImageInput;
struct ClaudeInvocationOutput;
class ClaudeRivuClientAccount;
class Clock;
class RivuParentWatchedProcess;
class RivuPlatformCommandRunner;

struct ClaudeRivuClientSettings {
  Clock* clock = nullptr;                         // required; outlives the client
  RivuParentWatchedProcess* processes = nullptr;  // required; outlives the client
  // Default: ClaudeExecutables::resolveClaudeExecutable().
  std::optional<std::string> executable;
  // Default: the application's environment at each start.
  std::optional<ProcessEnvironment> environment;
  // Default: the system's temporary folder.
  std::optional<std::string> temporaryFolder;
  // Default: AgentImageSourcePolicy::fromEnvironment().
  std::optional<AgentImageSourcePolicy> imagePolicy;
  // Default: an HTTP downloader on the clock.
  std::shared_ptr<AgentImageDownloader> imageDownloader;
  // Runs the installer's commands; installation is refused without one.
  RivuPlatformCommandRunner* commandRunner = nullptr;
  std::optional<std::string> installerScriptUrl;  // default: the compiled-in https address
  // Diagnostics for the debug log; default: the application's standard error.
  std::function<void(const std::string&)> diagnostics;
  // The longest output line kept; a turn whose tool writes a longer one fails.
  std::size_t maxOutputLineBytes = agent_vendor::kMaxOutputLineBytes;
};

// One Claude session as this client knows it.
struct ClaudeSession {
  std::string threadId;
  std::optional<std::string> workingDirectory;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> developerInstructions;
  std::optional<std::string> sandboxSettings;  // JSON object text of a workspace-write session
  std::string sandbox = agent_sandbox::kDangerFullAccess;
  std::optional<std::string> serviceTier;
  std::vector<AgentDynamicTool> tools;
  AgentToolHandler toolHandler;
};

// The outcome of one invocation.
struct ClaudeResult {
  int exitCode = 0;
  bool cancelled = false;
  std::optional<std::string> error;
  std::optional<std::string> text;
  std::optional<std::string> itemId;
  std::optional<std::string> errorCode;
  std::optional<std::string> model;  // the model the tool said it runs
};

class ClaudeRivuClient final : public AgentClient,
                               public std::enable_shared_from_this<ClaudeRivuClient> {
 public:
  static constexpr Duration kInactivityLimit = std::chrono::seconds(2700);
  // The version probe gets the limit of the other probes: a wedged tool must not block every
  // operation.
  static constexpr Duration kProbeTimeout = std::chrono::seconds(90);
  static constexpr Duration kStreamDrainWait = std::chrono::seconds(2);
  static constexpr Duration kUsageTimeout = std::chrono::seconds(20);
  static constexpr Duration kModelDiscoveryTimeout = std::chrono::seconds(15);
  static constexpr Duration kSignInStopWait = std::chrono::seconds(6);
  static constexpr const char* kInactivityErrorCode = "provider_inactivity_timeout";

  static std::shared_ptr<ClaudeRivuClient> create(ClaudeRivuClientSettings settings);
  ~ClaudeRivuClient() override;

  std::string backend() const override { return "claude"; }
  AgentCapabilities capabilities() const override { return {false, false}; }
  Stream<AgentEvent> events() const override;
  bool isConnected() const override { return m_initialized; }
  bool sharesLocalFiles() const override { return true; }
  bool isAwaitingSignIn() const override;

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

  // Status, sign-in, installation, models and usage; the model and effort of a turn are fitted
  // to the models it lists before the turn runs.
  ClaudeRivuClientAccount& account() { return *m_account; }

  bool isDisposed() const { return m_disposed; }
  const std::string& executableInUse() const {
    return m_installedExecutable ? *m_installedExecutable : m_executable;
  }

  static std::string mintSessionId();
  static bool isSessionIdentifier(std::string_view text);
  // The arguments of one turn after the executable; `bridgeConfiguration` is the tool bridge's
  // MCP configuration when one was started. Throws for a workspace-write session without
  // sandbox settings.
  static std::vector<std::string> turnArguments(
      const ClaudeSession& session, const std::optional<std::string>& bridgeConfiguration,
      bool resume);
  static std::string steeringPrompt(const std::string& text);
  static std::vector<std::string> modelDiscoveryArguments();

 private:
  friend class ClaudeRivuClientAccount;

  explicit ClaudeRivuClient(ClaudeRivuClientSettings settings);

  void emitEvent(std::string method, Value params);
  ProcessEnvironment agentEnvironment() const;
  struct VersionAnswer {
    int exitCode = -1;
    std::string output;
    std::string error;
  };
  // `--version` with the probe limit; throws AgentRequestTimedOut past it.
  QCoro::Task<VersionAnswer> runVersion();
  QCoro::Task<void> runInitialize();
  QCoro::Task<void> requireWorkspaceWriteSupport();
  ClaudeSession& sessionFor(const std::string& threadId);
  bool hasStoredTranscript(const std::string& threadId);
  // Rule 1 of the authority rules: a refused turn is interrupted, the refusal rethrown.
  QCoro::Task<void> validateStartedTurnAuthority(AgentAuthorityCallback assertAuthority,
                                                 std::string threadId);
  // Registers the turn, emits "turn/started" and runs it; the returned start completion fires
  // once its process is registered or the turn ended without one.
  Future<void> beginTurn(std::vector<std::string> images, std::string prompt,
                         const ClaudeSession& session);
  QCoro::Task<void> runTurn(std::vector<std::string> images, std::string prompt,
                            ClaudeSession session, std::string turnId, std::int64_t startedAt,
                            Completer<void> started);
  // One run of the tool for a turn.
  struct Invocation {
    std::vector<std::string> arguments;
    Completer<void> started;  // fires once the process is registered
    std::string prompt;
    std::optional<std::string> workingDirectory;
    std::string threadId;
    std::string turnId;
  };
  QCoro::Task<ClaudeResult> runInvocation(Invocation invocation);
  // Waits for the invocation's process to exit, its output to fail, or its silence to reach
  // the inactivity limit; true for the latter.
  QCoro::Task<bool> awaitInvocationEnd(ChildProcess* child, ClaudeInvocationOutput& output,
                                       Instant began);
  // The record of a turn that ran to its result, with its final answer announced.
  Value finishedTurnRecord(const ClaudeResult& result, const ClaudeSession& session,
                           const std::string& turnId, std::int64_t startedAt);
  // The run's process tree has ended after a stop: its turn ends as interrupted when asked.
  void runStopped(const std::string& threadId, const AgentProcessRun& run);

  void writeDiagnostic(const std::string& line) const;
  // Collects a short command's whole output, up to the line limit (an answer past it is none).
  std::function<void(const QByteArray&)> collector(std::shared_ptr<std::string> into) const;

  Clock& m_clock;
  RivuParentWatchedProcess& m_processes;
  std::string m_executable;
  std::optional<std::string> m_installedExecutable;
  std::optional<ProcessEnvironment> m_environment;
  std::string m_temporaryFolder;
  std::size_t m_maxOutputLineBytes;
  std::unique_ptr<ClaudeImageInput> m_imageInput;
  StreamController<AgentEvent> m_events{StreamKind::Broadcast};
  bool m_initialized = false;
  bool m_disposed = false;
  std::optional<Future<void>> m_initializeInFlight;

  std::map<std::string, ClaudeSession> m_sessions;
  std::shared_ptr<AgentProcessRuns> m_runs;
  std::set<std::string> m_storedSessions;
  std::map<std::string, std::string> m_activeTurnIds;
  std::map<std::string, Value> m_lastTurns;
  std::int64_t m_interruptedTurnCount = 0;

  std::function<void(const std::string&)> m_diagnostics;
  std::unique_ptr<ClaudeRivuClientAccount> m_account;
};

}  // namespace trevix
