// Status, sign-in, installation, models and usage of the Claude client.

#include "agents/runtimes/claude/claude_rivu_client_account.h"

#include "agents/runtimes/claude/claude_rivu_client.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/claude/claude_executables.h"
#include "agents/runtimes/claude/claude_model_catalog.h"
#include "agents/runtimes/claude/claude_rivu_installer.h"
#include "agents/runtimes/claude/claude_stream_translator.h"
#include "agents/runtimes/claude/claude_usage.h"
#include "agents/runtimes/provider_account_key.h"
#include "base/async/launch.h"
#include "base/text.h"
#include "platform/process/line_splitter.h"
#include "platform/process/process_waits.h"
#include "platform/process/rivu_parent_watched_process.h"

#include <csignal>
#include <cstdio>

namespace trevix {

namespace {

using Account = ClaudeRivuClientAccount;

// Distinct from unavailable: the tool can be used but nobody is signed in. signIn() gives this
// answer even when the login process has just started, so the outcome has to come from
// waitForSignIn().
AgentBackendStatus signedOut() {
  return AgentBackendStatus{"claude", true, false, {}};
}

// Completes `answer` with the tool's answer to the model catalog request, once one arrives.
void readModelCatalogAnswer(const std::string& line, const Completer<Value>& answer) {
  // The first matching response decides. Later lines of the same process are dropped here without
  // being parsed.
  if (answer.isCompleted()) return;
  const auto object = ClaudeStreamTranslator::decodeLine(line);
  // Other messages on the stream and lines that do not decode are passed over, so they neither
  // complete nor fail the read.
  if (!object || object->value("type", Value()) != Value("control_response")) return;
  const Value response = object->value("response", Value());
  // The id has to equal the one readModels() writes in its request. Changing one literal without
  // the other would leave each read waiting for its timeout or the end of the output.
  if (!response.is_object() ||
      response.value("request_id", Value()) != Value("trevix-model-catalog")) {
    return;
  }
  const Value result = response.value("response", Value());
  // Success needs both the subtype and an object as payload. A "success" that carries a string or
  // nothing takes the error branch.
  if (response.value("subtype", Value()) == Value("success") && result.is_object()) {
    answer.tryComplete(result);
  } else {
    answer.tryCompleteError(std::make_exception_ptr(
        AgentStateError("Claude Rivu could not initialize its model catalog.")));
  }
}

}  // namespace
Account::ClaudeRivuClientAccount(ClaudeRivuClient& client, RivuPlatformCommandRunner* commandRunner,
                                 std::optional<std::string> installerScriptUrl)
    : m_client(client),
      m_commandRunner(commandRunner),
      m_installerScriptUrl(std::move(installerScriptUrl)),
      m_usage(std::make_unique<ClaudeUsage>()) {}

// Defined here because the header only forward-declares ClaudeUsage, and destroying the unique_ptr
// needs the complete type.
Account::~ClaudeRivuClientAccount() = default;

// Runs `auth status` and maps what happens to three answers: unavailable when the client cannot
// initialize or is gone, signed out when the output says so, ready otherwise. Failures become a
// return value or a diagnostic line rather than an exception.
QCoro::Task<AgentBackendStatus> Account::probeStatus() {
  const auto guard = weakGuard(&m_client);
  try {
    co_await m_client.initialize();
  } catch (...) {
    co_return AgentBackendStatus::unavailable("claude");
  }
  // Tests the guard with lock() because check() would throw, and callers of the probe expect a
  // status back.
  if (!guard.lock()) co_return AgentBackendStatus::unavailable("claude");
  std::string output;
  std::string failure;
  try {
    RivuParentWatchedProcess::StartOptions options;
    options.environment = m_client.agentEnvironment();
    std::vector<std::string> arguments{"auth", "status"};
    ChildProcessHandle process = co_await m_client.m_processes.start(m_client.executableInUse(),
                                                                     std::move(arguments), options);
    guard.check();
    ChildProcess* child = process.get();
    auto out = std::make_shared<std::string>();
    QObject::connect(child, &ChildProcess::standardOutputRead, child, m_client.collector(out));
    // Nothing is typed into the probe. Closing its input gives the tool an end of file instead of
    // a pipe it could wait on.
    child->closeStandardInput();
    const bool completed =
        co_await waitForProcessCompletion(m_client.m_clock, child, ClaudeRivuClient::kProbeTimeout);
    guard.check();
    if (!completed) {
      // The 90 seconds here are plain text, not derived from kProbeTimeout, so a change of the
      // limit has to touch both places.
      failure = "did not answer within 90 seconds";
      co_await m_client.m_processes.terminateTree(child);
    } else if (child->exitCode() != 0) {
      failure = "exited with status " + std::to_string(child->exitCode().value_or(-1));
    }
    // Taken after a timeout or a bad exit too. A tool that prints {"loggedIn": false} and then
    // exits with 1 leaves a diagnostic line and still reads as signed out below.
    output = *out;
  } catch (const OwnerDisposed&) {
    co_return AgentBackendStatus::unavailable("claude");
  } catch (...) {
    failure = agentErrorText(std::current_exception());
  }
  // A wait that failed because the client went away leaves nobody to report to.
  if (!guard.lock()) co_return AgentBackendStatus::unavailable("claude");
  // Anything but an explicit "signed out" reads as ready, but a broken probe is on record.
  if (!failure.empty()) m_client.writeDiagnostic("Claude Rivu auth status failed: " + failure);
  const auto answer = ClaudeStreamTranslator::decodeLine(text::trim(output));
  // The field must be the boolean false. A missing field, the string "false" or output that does
  // not decode falls through to ready.
  if (answer && answer->contains("loggedIn") && (*answer)["loggedIn"] == Value(false)) {
    co_return signedOut();
  }
  co_return AgentBackendStatus::ready("claude");
}

// Starts `auth login` and returns without waiting for it. The answer is signed out whether or not
// the process started; isAwaitingSignIn() tells the two apart, since m_signInProcess is set only
// after a successful start.
QCoro::Task<AgentBackendStatus> Account::signIn() {
  const auto guard = weakGuard(&m_client);
  // m_signInProcess has room for a single login, so an earlier one is stopped before its place is
  // taken.
  co_await cancelSignIn();
  guard.check();
  std::shared_ptr<ChildProcess> process;
  try {
    RivuParentWatchedProcess::StartOptions options;
    options.environment = m_client.agentEnvironment();
    std::vector<std::string> arguments{"auth", "login"};
    ChildProcessHandle started = co_await m_client.m_processes.start(m_client.executableInUse(),
                                                                     std::move(arguments), options);
    // Shared from here on: the member and completeSignInProcess() both hold the process, so
    // cancelSignIn() can empty the member while the other is still waiting for the exit. The
    // handle's own deleter goes along with it.
    process = std::shared_ptr<ChildProcess>(started.release(), ChildProcessDeleter());
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    co_return signedOut();
  }
  guard.check();
  // Has to be set before completeSignInProcess() runs, because that compares the member with its
  // own process and gives up when they differ.
  m_signInProcess = process;
  m_signInCompletion = toFuture(completeSignInProcess(process));
  co_return signedOut();
}

// Waits for the login process to end and then asks probeStatus() who is signed in. The exit code
// of the login is not consulted.
QCoro::Task<AgentBackendStatus> Account::completeSignInProcess(
    std::shared_ptr<ChildProcess> process) {
  const auto guard = weakGuard(&m_client);
  // An exit that has already happened sends no further signal, so waiting for one without this
  // test could last forever.
  if (!process->hasExited()) {
    Completer<void> exited;
    QObject::connect(process.get(), &ChildProcess::exited, process.get(),
                     [exited] { exited.tryComplete(); });
    co_await exited.future();
  }
  guard.check();
  // A sign-in that was cancelled or replaced has nobody waiting for its status.
  if (m_signInProcess != process) co_return signedOut();
  // Cleared before the probe: isAwaitingSignIn() turns false at once, and a waitForSignIn() that
  // arrives now runs a probe of its own. Callers already holding the future still receive this
  // result.
  m_signInProcess.reset();
  m_signInCompletion.reset();
  // Cleared before probeStatus(), whose first step is initialize(), so the state from before the
  // sign-in is not carried over as initialized.
  m_client.m_initialized = false;
  const AgentBackendStatus status = co_await probeStatus();
  // A probe that comes back unavailable is also reported as signed out, so a waiter sees either
  // ready or signed out.
  co_return status.isReady() ? status : signedOut();
}

QCoro::Task<AgentBackendStatus> Account::waitForSignIn() {
  if (m_signInCompletion) {
    // A handle of its own, because completeSignInProcess() and cancelSignIn() reset the member
    // while this coroutine is suspended.
    const Future<AgentBackendStatus> completion = *m_signInCompletion;
    co_return co_await completion;
  }
  co_return co_await probeStatus();
}

// Empties both fields before it signals the process. When the exit then wakes
// completeSignInProcess(), it finds a different member and ends as signed out instead of probing.
// Does nothing more when there is no process or it has already exited.
QCoro::Task<void> Account::cancelSignIn() {
  const std::shared_ptr<ChildProcess> process = std::move(m_signInProcess);
  m_signInProcess.reset();
  m_signInCompletion.reset();
  if (!process || process->hasExited()) co_return;
  // Asks the tool to stop first; SIGKILL follows if it is still there after kSignInStopWait. The
  // kill itself is not waited for.
  process->sendSignal(SIGTERM);
  if (!co_await waitForProcessExit(m_client.m_clock, process.get(),
                                   ClaudeRivuClient::kSignInStopWait)) {
    process->sendSignal(SIGKILL);
  }
}

// Calls made while an installation is running join it, so the installer is not run twice side by
// side. Once it has ended, the next call starts a new attempt.
QCoro::Task<AgentBackendStatus> Account::install() {
  if (!m_installation) {
    Future<AgentBackendStatus> attempt = toFuture(completeInstallation());
    m_installation = attempt;
    attempt.whenDone([weak = m_client.weak_from_this(), this, attempt] {
      if (weak.lock() && m_installation == attempt) m_installation.reset();
    });
  }
  const Future<AgentBackendStatus> attempt = *m_installation;
  co_return co_await attempt;
}

// Runs the installer, records the executable it returns and answers with a fresh probe, so a
// successful installation can still end as signed out. Failures come back as an unavailable status
// with a reason; OwnerDisposed alone is passed on to the caller.
QCoro::Task<AgentBackendStatus> Account::completeInstallation() {
  const auto guard = weakGuard(&m_client);
  AgentBackendStatus failed = AgentBackendStatus::unavailable("claude");
  try {
    // Thrown inside the try so that a missing runner takes the same path as a failed installer: a
    // diagnostic line and a failure reason in the status.
    if (!m_commandRunner) {
      throw AgentBackendInstallException(AgentBackendInstallFailure::installationFailed,
                                         "Claude Rivu cannot be installed from here.");
    }
    ClaudeRivuInstallerSettings settings;
    settings.runner = m_commandRunner;
    if (m_installerScriptUrl) settings.scriptUrl = *m_installerScriptUrl;
    settings.temporaryFolder = m_client.m_temporaryFolder;
    settings.environment = m_client.agentEnvironment();
    // The resolver gets its own copy because `settings` is moved into the installer below. It
    // looks names up in the same environment the installer is given.
    const ProcessEnvironment environment = settings.environment;
    settings.resolveExecutable = [environment] {
      return ClaudeExecutables::resolveClaudeExecutable(
          [&environment](const std::string& name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            return found == environment.end() ? std::nullopt
                                              : std::optional<std::string>(found->second);
          });
    };
    // Holds the client weakly, so a line that arrives after the client has gone is dropped.
    settings.diagnostics = [weak = m_client.weak_from_this()](const std::string& line) {
      if (const auto self = weak.lock()) self->writeDiagnostic(line);
    };
    ClaudeRivuInstaller installer(std::move(settings));
    const std::string executable = co_await installer.install();
    guard.check();
    // Both members are set before the probe, so it already runs with the new installation on
    // record.
    m_client.m_installedExecutable = executable;
    m_client.m_initialized = true;
    co_return co_await probeStatus();
  } catch (const OwnerDisposed&) {
    throw;
  } catch (const AgentBackendInstallException& e) {
    m_client.writeDiagnostic("Claude Rivu installation failed: " + e.message());
    // Keeps the specific reason the installer gave. The handler below it has no such reason and
    // reports a general installationFailed.
    failed.installFailure = e.failure();
  } catch (...) {
    m_client.writeDiagnostic("Claude Rivu installation failed: " +
                             agentErrorText(std::current_exception()));
    failed.installFailure = AgentBackendInstallFailure::installationFailed;
  }
  co_return failed;
}

// Callers that overlap share one discovery process. Nothing is served from an earlier finished
// read; liveModels() is the one that remembers.
QCoro::Task<std::vector<Value>> Account::listModels() {
  if (m_modelRead) {
    const Future<std::vector<Value>> shared = *m_modelRead;
    co_return co_await shared;
  }
  // Awaits its own handle: a read that fails at once has already cleared the shared one.
  const Future<std::vector<Value>> attempt = toFuture(readModels());
  // Stored before whenDone() is registered, so the callback of a read that is already over can
  // clear it. In the reverse order a finished future would stay here, and later calls would keep
  // getting its old result.
  m_modelRead = attempt;
  attempt.whenDone([weak = m_client.weak_from_this(), this, attempt] {
    // The weak pointer is tested first because `this` lives only as long as its client. The
    // comparison keeps a late callback from clearing a newer read.
    if (weak.lock() && m_modelRead == attempt) m_modelRead.reset();
  });
  co_return co_await attempt;
}

// Asks the tool for its catalog over standard input and waits for whichever comes first: the
// answer, the timeout, a line beyond the size limit or the end of the output. All of them complete
// the same Completer through its try functions, so the later ones have no effect.
QCoro::Task<std::vector<Value>> Account::readModels() {
  const auto guard = weakGuard(&m_client);
  RivuParentWatchedProcess::StartOptions options;
  options.environment = m_client.agentEnvironment();
  options.workingDirectory = m_client.m_temporaryFolder;
  ChildProcessHandle process = co_await m_client.m_processes.start(
      m_client.executableInUse(), m_client.modelDiscoveryArguments(), options);
  guard.check();
  ChildProcess* child = process.get();
  Completer<Value> answer;
  const auto timer =
      m_client.m_clock.singleShot(ClaudeRivuClient::kModelDiscoveryTimeout, [answer] {
        // The 15 seconds are plain text, so they have to be changed together with
        // kModelDiscoveryTimeout.
        answer.tryCompleteError(std::make_exception_ptr(AgentRequestTimedOut(
            "Claude Rivu did not return its model catalog within 15 seconds.")));
      });
  LineSplitter out(
      [answer](std::string line) { readModelCatalogAnswer(line, answer); },
      m_client.m_maxOutputLineBytes,
      [answer] {
        answer.tryCompleteError(
            std::make_exception_ptr(AgentStateError("Claude Rivu model discovery stream failed.")));
      });
  const QMetaObject::Connection reading =
      QObject::connect(child, &ChildProcess::standardOutputRead, child,
                       [&out](const QByteArray& bytes) { out.append(bytes); });
  QObject::connect(child, &ChildProcess::standardOutputEnded, child,
                   [answer, &out](const QString& error) {
                     // Finishing comes before the error, so an answer in the last piece of output
                     // completes the read first and the error is then ignored.
                     out.finish();
                     answer.tryCompleteError(std::make_exception_ptr(AgentStateError(
                         error.isEmpty() ? "Claude Rivu exited without returning its model catalog."
                                         : "Claude Rivu model discovery stream failed.")));
                   });
  // Sent after the slots are connected, so no part of the answer is missed. Input stays open until
  // the read has its answer or its failure.
  child->writeStandardInput(
      QByteArray::fromStdString(toJson(Value{{"type", "control_request"},
                                             {"request_id", "trevix-model-catalog"},
                                             {"request", Value{{"subtype", "initialize"}}}}) +
                                "\n"));
  // The failure is kept rather than handled in the catch block, because co_await is not allowed
  // inside a handler and the process has to be wound down in either case.
  std::exception_ptr failure;
  std::vector<Value> catalog;
  try {
    const Value result = co_await answer.future();
    catalog = ClaudeModelCatalog::fromInitialization(result);
  } catch (...) {
    failure = std::current_exception();
  }
  // The process never outlives the read.
  child->closeStandardInput();
  // With its input closed the tool can end by itself; its process tree is terminated only if it
  // has not done so within kStreamDrainWait.
  if (!co_await waitForProcessExit(m_client.m_clock, child, ClaudeRivuClient::kStreamDrainWait)) {
    try {
      co_await m_client.m_processes.terminateTree(child);
    } catch (...) {
      // Left to the parent watch.
    }
  }
  // A second wait, since a process can be gone while its output is still held open by one it
  // started. Closing the streams ends that wait.
  if (!co_await waitForProcessCompletion(m_client.m_clock, child,
                                         ClaudeRivuClient::kStreamDrainWait)) {
    child->closeOutputStreams();
  }
  QObject::disconnect(reading);
  // Leaves before m_liveModels is touched, so a failed read keeps the models of an earlier one.
  if (failure) std::rethrow_exception(failure);
  guard.check();
  std::vector<RivuModelOption> listed;
  for (const auto& model : catalog) listed.push_back(RivuModelOption::fromMap(model));
  m_liveModels = std::move(listed);
  co_return catalog;
}

QCoro::Task<std::vector<RivuModelOption>> Account::liveModels() {
  const auto guard = weakGuard(&m_client);
  // Unset means not asked yet, while an empty list means asked without success. Only the first
  // starts a read; an explicit listModels() can still replace the empty list later.
  if (!m_liveModels) {
    try {
      // The returned values are not needed: readModels() fills m_liveModels as it succeeds.
      co_await listModels();
    } catch (const OwnerDisposed&) {
      throw;
    } catch (...) {
      // A tool that cannot list its models is not asked on every turn; names pass unchanged.
      if (guard.lock() && !m_liveModels) m_liveModels.emplace();
    }
    guard.check();
  }
  co_return m_liveModels.value_or(std::vector<RivuModelOption>());
}

QCoro::Task<Value> Account::readAccountRateLimits() {
  if (m_usageRead) {
    const Future<Value> shared = *m_usageRead;
    co_return co_await shared;
  }
  // Awaits its own handle: a read that fails at once has already cleared the shared one.
  const Future<Value> attempt = toFuture(readUsageScreen());
  m_usageRead = attempt;
  attempt.whenDone([weak = m_client.weak_from_this(), this, attempt] {
    if (weak.lock() && m_usageRead == attempt) m_usageRead.reset();
  });
  co_return co_await attempt;
}

void Account::recordRateLimitInfo(const Value& info) {
  // m_observedAt is left alone, so the time announced with these windows is still that of the last
  // usage screen, or null if none has been read.
  if (m_usage->recordRateLimitInfo(info)) emitRateLimitWindows();
}

void Account::emitRateLimitWindows() {
  m_client.emitEvent(
      agent_event::kRateLimitsUpdated,
      Value{{"backend", "claude"},
            {"windows", m_usage->windows()},
            {"observedAtIso8601", m_observedAt ? Value(m_observedAt->toIso8601()) : Value()}});
}

// Runs the tool's /usage screen as a one-off process and parses its text. A timeout throws. A bad
// exit, an error answer or a screen without windows gives an empty object and leaves the windows
// already held untouched.
QCoro::Task<Value> Account::readUsageScreen() {
  const auto guard = weakGuard(&m_client);
  co_await m_client.initialize();
  guard.check();
  RivuParentWatchedProcess::StartOptions options;
  options.environment = m_client.agentEnvironment();
  std::vector<std::string> arguments{"-p",          "/usage", "--output-format",         "json",
                                     "--max-turns", "0",      "--no-session-persistence"};
  ChildProcessHandle process = co_await m_client.m_processes.start(m_client.executableInUse(),
                                                                   std::move(arguments), options);
  guard.check();
  ChildProcess* child = process.get();
  auto out = std::make_shared<std::string>();
  QObject::connect(child, &ChildProcess::standardOutputRead, child, m_client.collector(out));
  child->closeStandardInput();
  if (!co_await waitForProcessCompletion(m_client.m_clock, child,
                                         ClaudeRivuClient::kUsageTimeout)) {
    child->sendSignal(SIGKILL);
    co_await waitForProcessExit(m_client.m_clock, child, ClaudeRivuClient::kStreamDrainWait);
    throw AgentRequestTimedOut("Claude Rivu usage did not answer.");
  }
  guard.check();
  if (child->exitCode() != 0) co_return Value::object();
  const auto answer = ClaudeStreamTranslator::decodeLine(text::trim(*out));
  if (!answer || answer->value("is_error", Value()) == Value(true)) co_return Value::object();
  const Value screen = answer->value("result", Value());
  if (!screen.is_string() || screen.get<std::string>().empty()) co_return Value::object();
  // Starts a second process, and runs before anything is stored. If it times out, the exception
  // ends the whole read and no windows are replaced.
  const std::optional<std::string> accountKey = co_await readUsageAccountKey();
  guard.check();
  // Read once, so the parser, m_observedAt and the returned record all use the same moment.
  const Instant now = m_client.m_clock.now();
  const std::vector<Value> windows = ClaudeUsage::parseUsageWindows(screen.get<std::string>(), now);
  if (windows.empty()) co_return Value::object();
  // The time and the windows are both stored before the event goes out, since
  // emitRateLimitWindows() reads them from the members.
  m_observedAt = now;
  m_usage->replaceWindows(windows);
  emitRateLimitWindows();
  co_return Value{{"accountKey", accountKey ? Value(*accountKey) : Value()},
                  {"windows", windows},
                  {"observedAtIso8601", now.toIso8601()}};
}

// Stricter than probeStatus(), though it runs the same command: an answer without `loggedIn` reads
// as ready there but gives no key here. A missing key becomes a null accountKey beside the
// windows, while a timeout throws.
QCoro::Task<std::optional<std::string>> Account::readUsageAccountKey() {
  const auto guard = weakGuard(&m_client);
  RivuParentWatchedProcess::StartOptions options;
  options.environment = m_client.agentEnvironment();
  std::vector<std::string> arguments{"auth", "status"};
  ChildProcessHandle process = co_await m_client.m_processes.start(m_client.executableInUse(),
                                                                   std::move(arguments), options);
  guard.check();
  ChildProcess* child = process.get();
  auto out = std::make_shared<std::string>();
  QObject::connect(child, &ChildProcess::standardOutputRead, child, m_client.collector(out));
  child->closeStandardInput();
  if (!co_await waitForProcessCompletion(m_client.m_clock, child,
                                         ClaudeRivuClient::kProbeTimeout)) {
    co_await m_client.m_processes.terminateTree(child);
    throw AgentRequestTimedOut("Claude Rivu auth status did not answer.");
  }
  guard.check();
  const auto status = ClaudeStreamTranslator::decodeLine(text::trim(*out));
  if (child->exitCode() != 0 || !status || status->value("loggedIn", Value()) != Value(true)) {
    co_return std::nullopt;
  }
  co_return ProviderAccountKey::fromEmail("claude", status->value("email", Value()));
}

}  // namespace trevix
