// Sessions of the Claude client: the version check, minted and adopted session ids, and the
// operations that name a thread without running a turn.

#include "agents/runtimes/claude/claude_rivu_client.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_downloader.h"
#include "agents/runtimes/agent_process_runs.h"
#include "agents/runtimes/claude/claude_executables.h"
#include "agents/runtimes/claude/claude_image_input.h"
#include "agents/runtimes/claude/claude_rivu_client_account.h"
#include "agents/runtimes/claude/claude_usage.h"
#include "agents/runtimes/claude/claude_workspace_sandbox_settings.h"
#include "base/async/launch.h"
#include "base/crypto.h"
#include "base/text.h"
#include "platform/process/process_waits.h"
#include "platform/process/rivu_parent_watched_process.h"

#include <QtCore/QDir>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace trevix {

namespace {

// An empty request field means that nothing was given, so sessions store none for it and not an
// empty string.
std::optional<std::string> present(const std::string& value) {
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

std::shared_ptr<ClaudeRivuClient> ClaudeRivuClient::create(ClaudeRivuClientSettings settings) {
  if (!settings.clock || !settings.processes) {
    throw Error("invalid_argument", "A Claude client needs a clock and a process launcher.");
  }
  // Taken before settings is moved into the constructor, because the run registry needs it
  // afterwards.
  RivuParentWatchedProcess& processes = *settings.processes;
  std::shared_ptr<ClaudeRivuClient> client(new ClaudeRivuClient(std::move(settings)));
  // The registry is built after the constructor because its callback needs a weak_ptr, which
  // exists only once a shared_ptr owns the client. A strong capture would let the client keep
  // itself alive through its own m_runs.
  client->m_runs = AgentProcessRuns::create(
      processes, [weak = std::weak_ptr<ClaudeRivuClient>(client)](const std::string& threadId,
                                                                  const AgentProcessRun& run) {
        if (const auto self = weak.lock(); self && !self->isDisposed()) {
          self->runStopped(threadId, run);
        }
      });
  return client;
}

// Members are initialized in the order of their declaration, so m_account, which receives *this,
// comes last; m_runs is still null at that point and is set by create(). The executable is
// resolved once here, and a later installation takes effect through m_installedExecutable, which
// executableInUse() prefers.
ClaudeRivuClient::ClaudeRivuClient(ClaudeRivuClientSettings settings)
    : m_clock(*settings.clock),
      m_processes(*settings.processes),
      m_executable(settings.executable ? *settings.executable
                                       : ClaudeExecutables::resolveClaudeExecutable()),
      m_environment(std::move(settings.environment)),
      m_temporaryFolder(settings.temporaryFolder ? *settings.temporaryFolder
                                                 : QDir::tempPath().toStdString()),
      m_maxOutputLineBytes(settings.maxOutputLineBytes),
      m_imageInput(std::make_unique<ClaudeImageInput>(
          settings.imagePolicy ? *settings.imagePolicy : AgentImageSourcePolicy::fromEnvironment(),
          settings.imageDownloader ? settings.imageDownloader
                                   : std::make_shared<HttpAgentImageDownloader>(
                                         *settings.clock, ClaudeImageInput::kMaxImageBytes))),
      m_diagnostics(std::move(settings.diagnostics)),
      m_account(std::make_unique<ClaudeRivuClientAccount>(
          *this, settings.commandRunner, std::move(settings.installerScriptUrl))) {}

ClaudeRivuClient::~ClaudeRivuClient() = default;

void ClaudeRivuClient::writeDiagnostic(const std::string& line) const {
  if (m_diagnostics) {
    m_diagnostics(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

// Sets up a print-mode process that answers control requests without running a turn: zero turns,
// no stored session and all hooks disabled. Under --strict-mcp-config the configuration
// {"mcpServers":{}} keeps MCP servers from the user's own settings out of the probe.
std::vector<std::string> ClaudeRivuClient::modelDiscoveryArguments() {
  return {"-p",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--max-turns",
          "0",
          "--no-session-persistence",
          "--tools",
          "",
          "--no-chrome",
          "--strict-mcp-config",
          "--mcp-config",
          toJson(Value{{"mcpServers", Value::object()}}),
          "--setting-sources",
          "user",
          "--settings",
          toJson(Value{{"disableAllHooks", true}})};
}

// This and the account calls below forward straight to m_account; nothing here runs initialize()
// first, so they can be made before the version check has passed.
bool ClaudeRivuClient::isAwaitingSignIn() const {
  return m_account->isAwaitingSignIn();
}

QCoro::Task<AgentBackendStatus> ClaudeRivuClient::probeStatus() {
  return m_account->probeStatus();
}

QCoro::Task<AgentBackendStatus> ClaudeRivuClient::install() {
  return m_account->install();
}

QCoro::Task<AgentBackendStatus> ClaudeRivuClient::signIn() {
  return m_account->signIn();
}

QCoro::Task<AgentBackendStatus> ClaudeRivuClient::waitForSignIn() {
  return m_account->waitForSignIn();
}

QCoro::Task<void> ClaudeRivuClient::cancelSignIn() {
  return m_account->cancelSignIn();
}

QCoro::Task<std::vector<Value>> ClaudeRivuClient::listModels() {
  return m_account->listModels();
}

QCoro::Task<Value> ClaudeRivuClient::readAccountRateLimits() {
  return m_account->readAccountRateLimits();
}

Stream<AgentEvent> ClaudeRivuClient::events() const {
  return m_events.stream();
}

void ClaudeRivuClient::emitEvent(std::string method, Value params) {
  // Work that ends after dispose() may still report here; its event is dropped because the stream
  // is closed.
  if (m_events.isClosed()) return;
  // Listeners can rely on params being an object: null, a list or a scalar becomes an empty one.
  if (!params.is_object()) params = Value::object();
  m_events.add(AgentEvent{std::move(method), std::move(params)});
}

ProcessEnvironment ClaudeRivuClient::agentEnvironment() const {
  return m_environment ? guardedAgentProcessEnvironment(*m_environment)
                       : guardedAgentProcessEnvironment();
}

std::string ClaudeRivuClient::mintSessionId() {
  return uuidV4();
}

// The 8-4-4-4-12 hexadecimal shape is all that counts, not the UUID version digits, so ids that
// were not minted here can be adopted too.
bool ClaudeRivuClient::isSessionIdentifier(std::string_view candidate) {
  static const std::regex pattern(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return std::regex_match(text::trim(candidate), pattern);
}

std::function<void(const QByteArray&)> ClaudeRivuClient::collector(
    std::shared_ptr<std::string> into) const {
  // Output is kept whole or not at all. With a limit of 100, 90 bytes held and 20 arriving make
  // 110, so the text is cleared and later chunks are ignored; exactly 100 bytes are kept. The full
  // flag lives in the closure, so each stream needs its own collector.
  return [into, limit = m_maxOutputLineBytes, full = false](const QByteArray& bytes) mutable {
    if (full) return;
    if (into->size() + static_cast<std::size_t>(bytes.size()) > limit) {
      full = true;
      into->clear();
      return;
    }
    into->append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  };
}

// ---- initialization ----------------------------------------------------------------------------

QCoro::Task<void> ClaudeRivuClient::initialize() {
  if (m_initialized) co_return;
  if (m_disposed) throw AgentStateError("The Claude client is closed.");
  // Callers that arrive while an attempt is running join it, so one --version process answers them
  // all.
  if (!m_initializeInFlight) {
    Future<void> attempt = toFuture(runInitialize());
    m_initializeInFlight = attempt;
    attempt.whenDone([weak = weak_from_this(), this, attempt] {
      // Clearing the finished attempt lets the next call try again after a failure. The comparison
      // keeps an old attempt's callback from clearing a newer one, and the weak pointer is locked
      // before this is touched.
      if (weak.lock() && m_initializeInFlight == attempt) m_initializeInFlight.reset();
    });
  }
  // A copy is awaited because the completion callback resets the member while callers may still be
  // waiting on it.
  const Future<void> attempt = *m_initializeInFlight;
  co_await attempt;
}

QCoro::Task<ClaudeRivuClient::VersionAnswer> ClaudeRivuClient::runVersion() {
  const auto guard = weakGuard(this);
  RivuParentWatchedProcess::StartOptions options;
  options.environment = agentEnvironment();
  // A start failure propagates unchanged.
  std::vector<std::string> arguments{"--version"};
  ChildProcessHandle process =
      co_await m_processes.start(executableInUse(), std::move(arguments), options);
  guard.check();
  ChildProcess* child = process.get();
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  // The child is also the context object, so the connections end with it, while the shared strings
  // stay valid for as long as a collector holds them.
  QObject::connect(child, &ChildProcess::standardOutputRead, child, collector(out));
  QObject::connect(child, &ChildProcess::standardErrorRead, child, collector(err));
  // The probe sends no input; end of file keeps a tool that reads standard input from waiting
  // until the limit.
  child->closeStandardInput();
  const bool completed = co_await waitForProcessCompletion(m_clock, child, kProbeTimeout);
  guard.check();
  if (!completed) {
    // A failed termination must not hide the timeout, which is what runInitialize() catches and
    // turns into its own message.
    try {
      co_await m_processes.terminateTree(child);
    } catch (...) {
      // Reported as a probe that timed out.
    }
    throw AgentRequestTimedOut("Claude Rivu did not answer --version within 90 seconds.");
  }
  // A process without an exit code reports -1, so it can never pass for the success value 0.
  co_return VersionAnswer{child->exitCode().value_or(-1), *out, *err};
}

QCoro::Task<void> ClaudeRivuClient::runInitialize() {
  const auto guard = weakGuard(this);
  // Copied before the first await, because an installation finishing meanwhile could change
  // executableInUse() and the error would name the wrong path.
  const std::string executable = executableInUse();
  std::string detail;
  try {
    const VersionAnswer answer = co_await runVersion();
    guard.check();
    // The exit code alone decides here; the version text matters only to
    // requireWorkspaceWriteSupport().
    if (answer.exitCode == 0) {
      m_initialized = true;
      co_return;
    }
    // Standard error is preferred as the explanation, with standard output used only when it is
    // blank. A tool that fails with "bad config" on standard error therefore ends up in the
    // message as "...: bad config. Install it or...".
    detail = text::trim(answer.error);
    if (detail.empty()) detail = text::trim(answer.output);
  } catch (const AgentRequestTimedOut&) {
    // A wedged tool reads as one that did not respond.
  }
  // Reached both after a timeout and after a nonzero exit that printed nothing.
  if (detail.empty()) detail = "the executable did not respond";
  throw AgentStateError("Claude Rivu is unavailable at " + executable + ": " + detail +
                        ". Install it or set TREVIX_RIVU_CLAUDE_EXECUTABLE.");
}

// Runs --version afresh each time and does not reuse the result of initialize(), so a tool
// replaced while the client is running is judged by its current version. Both output streams are
// joined, so the version is found on either.
QCoro::Task<void> ClaudeRivuClient::requireWorkspaceWriteSupport() {
  const auto guard = weakGuard(this);
  const VersionAnswer answer = co_await runVersion();
  guard.check();
  if (!ClaudeWorkspaceSandboxSettings::versionSupportsWorkspaceWrite(
          answer.exitCode, text::trim(answer.output + " " + answer.error))) {
    throw AgentStateError(
        "Claude Rivu 2.1.228 or newer is required for OS-enforced ticket-worktree isolation. "
        "Trevix Rivu will not run this Worker with unrestricted filesystem access.");
  }
}

// ---- sessions ---------------------------------------------------------------------------------

bool ClaudeRivuClient::hasStoredTranscript(const std::string& threadId) {
  // Only hits are remembered. A miss is looked up again next time, since the tool may have written
  // the transcript in between.
  if (m_storedSessions.contains(threadId)) return true;
  const ProcessEnvironment environment =
      m_environment ? *m_environment : currentProcessEnvironment();
  const auto home = environment.find("HOME");
  if (home == environment.end() || text::isBlank(home->second)) return false;
  const std::filesystem::path projects =
      std::filesystem::path(text::trim(home->second)) / ".claude" / "projects";
  std::error_code error;
  if (!std::filesystem::is_directory(projects, error)) return false;
  // The project folder of an unknown session cannot be told from its id, so each direct subfolder
  // is checked for "<id>.jsonl". Errors go to the error code and do not throw.
  for (const auto& entry : std::filesystem::directory_iterator(projects, error)) {
    if (!entry.is_directory(error)) continue;
    if (std::filesystem::exists(entry.path() / (threadId + ".jsonl"), error)) {
      m_storedSessions.insert(threadId);
      return true;
    }
  }
  return false;
}

// Finds a known session or adopts one from its transcript. The reference points into m_sessions:
// inserting other sessions leaves it valid, but archiveThread() or dispose() ends it, so it must
// not be held across a co_await.
ClaudeSession& ClaudeRivuClient::sessionFor(const std::string& threadId) {
  if (const auto found = m_sessions.find(threadId); found != m_sessions.end()) {
    return found->second;
  }
  const bool identifier = isSessionIdentifier(threadId);
  // A transcript file is looked up only under a well-formed id: the id becomes a file name.
  if (identifier && hasStoredTranscript(threadId)) {
    ClaudeSession session;
    session.threadId = threadId;
    // Nothing is known of how the transcript's session was confined: it may only read until a
    // resume says otherwise.
    session.sandbox = agent_sandbox::kReadOnly;
    return m_sessions.emplace(threadId, std::move(session)).first->second;
  }
  // The two messages tell a well-formed id without a transcript from a text that could not be a
  // session id at all.
  throw AgentThreadNotFoundException(
      threadId, identifier ? "Claude Rivu holds no transcript for this session."
                           : "The identifier is not a Claude session.");
}

QCoro::Task<std::string> ClaudeRivuClient::startThread(AgentThreadStart request) {
  const auto guard = weakGuard(this);
  co_await initialize();
  guard.check();
  std::optional<std::string> sandboxSettings;
  // Only workspace-write needs the second version probe, and it runs before a session is
  // registered, so a tool that is too old leaves nothing behind in m_sessions.
  if (request.sandbox == agent_sandbox::kWorkspaceWrite) {
    co_await requireWorkspaceWriteSupport();
    guard.check();
    sandboxSettings = ClaudeWorkspaceSandboxSettings::encodedFor(request.workingDirectory);
  }
  ClaudeSession session;
  // No agent process is started for the session here; it exists only in m_sessions under the new
  // id until a turn runs.
  session.threadId = mintSessionId();
  session.workingDirectory = present(request.workingDirectory);
  session.model = present(request.model);
  session.effort = present(request.reasoningEffort);
  session.developerInstructions = present(request.developerInstructions);
  session.sandboxSettings = sandboxSettings;
  session.sandbox = request.sandbox;
  session.serviceTier = request.serviceTier;
  session.tools = std::move(request.tools);
  session.toolHandler = std::move(request.toolHandler);
  // Copied first, because the next line moves the session away.
  const std::string id = session.threadId;
  m_sessions[id] = std::move(session);
  co_return id;
}

QCoro::Task<void> ClaudeRivuClient::resumeThread(AgentThreadResume request) {
  const auto guard = weakGuard(this);
  co_await initialize();
  guard.check();
  if (request.sandbox == agent_sandbox::kWorkspaceWrite) {
    co_await requireWorkspaceWriteSupport();
    guard.check();
  }
  // Looked up only after the last await, so no other coroutine can erase the session while the
  // reference is in use.
  ClaudeSession& session = sessionFor(request.threadId);
  const std::optional<std::string> directory = present(request.workingDirectory);
  // A conflict needs both directories to be known. A session adopted from its transcript has none
  // yet and takes whatever the request names, while one started in /a refuses /b.
  if (session.workingDirectory && directory && *session.workingDirectory != *directory) {
    throw AgentStateError("The resumed Claude conversation belongs to another worktree.");
  }
  if (request.sandbox == agent_sandbox::kWorkspaceWrite) {
    if (!directory) {
      throw AgentStateError(
          "Claude cannot resume an isolated Worker without its ticket worktree. Start a new "
          "Worker thread in the materialized lane.");
    }
    // The settings are built for this directory, which is why a missing one is refused above. The
    // checks that throw come before the fields are changed, so a refused resume leaves the earlier
    // confinement in place.
    session.sandboxSettings = ClaudeWorkspaceSandboxSettings::encodedFor(*directory);
  }
  // Overwritten even when the request names no directory. Model, effort and service tier are not
  // touched and keep the values from the start.
  session.workingDirectory = directory;
  session.sandbox = request.sandbox;
  session.tools = std::move(request.tools);
  session.toolHandler = std::move(request.toolHandler);
  session.developerInstructions = present(request.developerInstructions);
}

QCoro::Task<std::optional<std::string>> ClaudeRivuClient::activeTurnId(std::string threadId) {
  const auto found = m_activeTurnIds.find(threadId);
  co_return found == m_activeTurnIds.end() ? std::nullopt
                                           : std::optional<std::string>(found->second);
}

QCoro::Task<void> ClaudeRivuClient::archiveThread(std::string threadId) {
  const auto guard = weakGuard(this);
  // The run is stopped before the records go, so its stop callback still finds them; if stopping
  // throws, the thread stays registered. The transcript on disk is not removed, so sessionFor()
  // can adopt the same id again later, then as read-only.
  co_await m_runs->stop(threadId, false);
  guard.check();
  m_sessions.erase(threadId);
  m_activeTurnIds.erase(threadId);
  m_lastTurns.erase(threadId);
}

QCoro::Task<void> ClaudeRivuClient::setThreadName(std::string name, std::string threadId) {
  // Claude sessions have no names; only an unknown thread is reported.
  if (!text::isBlank(name)) sessionFor(threadId);
  co_return;
}

QCoro::Task<void> ClaudeRivuClient::dispose() {
  if (m_disposed) co_return;
  // Held across the awaits below on purpose: disposal finishes even when the owner lets go.
  const auto self = shared_from_this();
  // A local share keeps the registry alive through the awaits in the loop.
  const auto runs = m_runs;
  for (const auto& threadId : runs->threadIds()) {
    // Caught per thread, so one process that cannot be stopped does not keep the others running or
    // cut the disposal short.
    try {
      co_await runs->stop(threadId, false);
    } catch (...) {
      // A process that survived its termination is left to the parent watch.
    }
  }
  // A login still open would outlive the client, and so would the status probe after it.
  co_await cancelSignIn();
  // Set only after the runs have stopped, because the callback from create() ignores a disposed
  // client and their turns would otherwise end without runStopped().
  m_disposed = true;
  runs->forget();
  m_sessions.clear();
  m_activeTurnIds.clear();
  m_lastTurns.clear();
  // With this cleared, a later initialize() gets past its early return and reports the closed
  // client.
  m_initialized = false;
  // Closed last, so events raised while the runs were stopping still reach the listeners.
  m_events.close();
}

}  // namespace trevix
