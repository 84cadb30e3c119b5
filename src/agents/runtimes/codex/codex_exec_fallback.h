#pragma once

// The Codex client's way of working once its app-server cannot be used: one `codex exec --json`
// process per turn, whose JSON lines become the events the app-server would have sent. A
// fallback "thread" is a Codex session that later invocations resume. Tools cannot be offered.
//
// Lifetime: created and held by std::shared_ptr by its CodexAppServerClient, which it shares the
// per-thread state and the image input with; its coroutines keep a weak guard and end quietly
// once it is gone or disposed. Runs on the client's event loop. dispose() stops every process
// without waiting.

#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "base/async/future.h"
#include "base/time.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class AgentProcessRuns;
class ChildProcess;
class Clock;
class CodexImageInput;
class CodexThreads;
class RivuParentWatchedProcess;
struct AgentProcessRun;

// One fallback thread: a Codex session that later invocations resume.
struct CodexFallbackThread {
  std::string threadId;  // empty for a session not yet created
  std::optional<std::string> workingDirectory;
  std::optional<std::string> model;
  std::optional<std::string> modelReasoningEffort;
  std::optional<std::string> serviceTier;
  std::optional<std::string> developerInstructions;
  std::string sandbox;
};

// The outcome of one invocation.
struct CodexExecResult {
  std::string threadId;
  int exitCode = 0;
  bool interrupted = false;
  std::optional<std::string> error;
  std::optional<std::string> text;
  std::optional<std::string> itemId;
};

struct AgentThreadHistoryPage {
  std::vector<Value> turns;  // newest first
};

struct CodexExecFallbackSettings {
  Clock* clock = nullptr;                         // required; outlives the fallback
  RivuParentWatchedProcess* processes = nullptr;  // required; outlives the fallback
  std::string executable;
  std::function<ProcessEnvironment()> environment;
  std::string temporaryFolder;
  std::size_t maxOutputLineBytes = 0;  // required
  std::shared_ptr<const CodexImageInput> imageInput;
  std::shared_ptr<CodexThreads> threads;
  // Adds an event to the client's stream.
  std::function<void(std::string method, Value params)> emit;
};

class CodexExecFallback : public std::enable_shared_from_this<CodexExecFallback> {
 public:
  static constexpr Duration kTurnTimeout = std::chrono::seconds(2700);
  static constexpr Duration kSessionTimeout = std::chrono::seconds(30);
  static constexpr Duration kStopGrace = std::chrono::seconds(2);

  static std::shared_ptr<CodexExecFallback> create(CodexExecFallbackSettings settings);

  // One short invocation creates the session, whose id is the thread id.
  QCoro::Task<std::string> startThread(AgentThreadStart request);
  // The thread's record takes the new developer instructions.
  void resumeThread(const std::string& threadId, const std::string& developerInstructions);
  // Returns once "turn/started" is out; the turn runs on and reports itself as events.
  QCoro::Task<void> startTurn(AgentTurnStart request);
  QCoro::Task<void> steerTurn(AgentTurnSteer request);
  QCoro::Task<void> interruptTurn(std::string threadId);
  std::optional<std::string> activeTurnId(const std::string& threadId) const;
  AgentThreadHistoryPage listTurns(const std::string& threadId) const;
  // Marks every run interrupted and sends its process the terminate signal; forgets the records.
  void dispose();
  bool isDisposed() const { return m_disposed; }

  // The argument list of one invocation (exposed for its table of cases).
  static std::vector<std::string> execArguments(const CodexFallbackThread& thread,
                                                const std::vector<std::string>& imagePaths);

 private:
  struct Invocation {
    bool emitEvents = false;
    std::string prompt;
    CodexFallbackThread record;
    std::vector<std::string> imagePaths;
    std::optional<Completer<void>> processStarted;
    Duration timeout = kTurnTimeout;
    std::optional<std::string> turnId;
  };

  explicit CodexExecFallback(CodexExecFallbackSettings settings);
  CodexFallbackThread& record(const std::string& threadId);
  std::string nextTurnId();
  // Registers the turn, emits "turn/started" and runs it; the launch completion fires once its
  // process started or the turn ended.
  Future<void> beginTurn(const std::string& threadId, std::vector<std::string> images,
                         std::string prompt);
  QCoro::Task<void> runTurn(std::vector<std::string> images, std::string prompt,
                            CodexFallbackThread record, std::string turnId, std::int64_t startedAt,
                            Completer<void> launched);
  QCoro::Task<CodexExecResult> runInvocation(Invocation invocation);
  // True once the process exited; false after `timeout` or an early `ended`, with the process
  // stopped.
  QCoro::Task<bool> awaitExecExit(ChildProcess* child, Duration timeout, Completer<bool> ended);
  // The run's final agent message and its token usage, as the app-server would announce them.
  void announceExecMessage(const Value& item, const std::string& threadId,
                           const std::optional<std::string>& turnId);
  void announceExecUsage(const Value& usage, const std::string& threadId,
                         const std::string& turnId);
  QCoro::Task<bool> cancelRun(std::string threadId, bool reportInterruption);
  void runStopped(const std::string& threadId, const AgentProcessRun& run);
  QCoro::Task<void> validateStartedTurnAuthority(AgentAuthorityCallback assertAuthority,
                                                 std::string threadId);

  Clock& m_clock;
  RivuParentWatchedProcess& m_processes;
  std::string m_executable;
  std::function<ProcessEnvironment()> m_environment;
  std::string m_temporaryFolder;
  std::size_t m_maxOutputLineBytes;
  std::shared_ptr<const CodexImageInput> m_imageInput;
  std::shared_ptr<CodexThreads> m_threads;
  std::function<void(std::string, Value)> m_emit;
  std::shared_ptr<AgentProcessRuns> m_runs;
  std::map<std::string, CodexFallbackThread> m_records;
  std::map<std::string, Value> m_turnRecords;
  std::int64_t m_counter = 0;
  bool m_disposed = false;
};

}  // namespace trevix
