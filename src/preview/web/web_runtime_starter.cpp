/*
 * Prepares and launches the process behind a web preview and follows it until it exits. prepare()
 * comes first: it readies the source, then the executables, addresses and dependencies, and leaves
 * the resolved executable in the core for start(). start() launches the process, connects its
 * output and exit through watch(), puts a gateway in front where one is needed, and only then
 * enters the session in the core. Output that arrives before that entry is buffered and replayed,
 * and an exit before it is handled at the end of start(). Callbacks reach the core and session
 * through weak pointers, so they do nothing once either is gone.
 */
#include "preview/web/web_runtime_starter_p.h"

#include "base/async/copied.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/io_local_preview_gateway.h"
#include "preview/gateway/preview_browser_verification_service.h"
#include "preview/web/app_web_build.h"
#include "preview/web/app_web_machine_protocol_p.h"
#include "preview/web/web_runtime_core_p.h"
#include "preview/web/web_runtime_files_p.h"
#include "preview/windows/web_preview_window_bridge.h"

#include <csignal>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace trevix::internal {

namespace {

namespace fs = std::filesystem;

// Limits how much output goes into the log entry written when a process exits.
constexpr std::size_t kExitLogLines = 40;

// The empty check has to come first, because front() on an empty string is undefined.
bool isExistingAbsoluteFolder(const std::string& path) {
  return !path.empty() && path.front() == '/' && isFolder(path);
}

// Both live lines and replayed early lines pass through here, so the two are treated alike. The
// line is made valid UTF-8 before it is stored or parsed, and the oldest lines are dropped once
// the session holds more than kOutputLines.
void appendOutputLine(WebRuntimeCore& core, WebRuntimeSession& session, std::string line) {
  line = text::sanitizeUtf8(line);
  session.output.push_back(line);
  while (session.output.size() > WebRuntimeSession::kOutputLines) session.output.pop_front();
  if (core.isAppWeb()) AppWebMachineProtocol::handleLine(core, session, line);
}

// Fails what waits on a run whose process ended, and tells its window.
QCoro::Task<void> handleExit(std::weak_ptr<WebRuntimeCore> weakCore,
                             std::weak_ptr<WebRuntimeSession> weakSession, int exitCode) {
  // The strong references live only inside this block. Holding them across the co_await below
  // would keep the core and session alive for as long as the gateway takes to close.
  std::shared_ptr<IoLocalPreviewGateway> gateway;
  {
    const auto core = weakCore.lock();
    const auto session = weakSession.lock();
    if (!core || !session) co_return;
    // Recorded before the check below, so the code is kept even for a session that the core does
    // not hold.
    session->exitCode = exitCode;
    // Stops here for a session that was replaced or removed, and also for a process that ended
    // before start() entered its session; start() launches this handler again in that case.
    if (!core->holds(session->handle.instanceId, session.get())) co_return;
    gateway = session->gateway;
  }
  if (gateway) co_await gateway->close();

  std::shared_ptr<WebPreviewWindowBridge> windows;
  RuntimeAdapterContext context;
  RuntimeHandle handle;
  std::string presentation;
  std::string message;
  {
    // The core or the session may have been destroyed while the gateway closed, so both are locked
    // afresh.
    const auto core = weakCore.lock();
    const auto session = weakSession.lock();
    if (!core || !session) co_return;
    if (core->services.log) {
      const std::vector<std::string> lines = session->outputLinesSoFar();
      std::string tail;
      // Picks the last kExitLogLines lines: with 50 lines it starts at index 10, with 12 lines it
      // starts at 0. The comparison comes first because the unsigned subtraction would wrap around
      // for a short output.
      const std::size_t from = lines.size() > kExitLogLines ? lines.size() - kExitLogLines : 0;
      for (std::size_t index = from; index < lines.size(); ++index) {
        if (index > from) tail += '\n';
        tail += lines[index];
      }
      core->services.log->write("Trevix Rivu web Preview process " + session->handle.instanceId +
                                    " exited with code " + std::to_string(exitCode) + ".",
                                tail, "web Preview process exit");
    }
    // The map is emptied before its entries are completed, so code that runs on completion cannot
    // change the container being walked.
    for (auto& [id, pending] : std::exchange(session->appPendingResponses, {})) {
      pending.tryCompleteError(std::make_exception_ptr(RuntimeAdapterException(
          "flutter_web_process_exited", "Flutter web stopped before acknowledging a command.")));
    }
    // Ends the wait for the app's start signal, which could no longer arrive. A run that had
    // already started has a completed completer and is left alone.
    if (session->appStartedCompleter && !session->appStartedCompleter->isCompleted()) {
      session->appStartedCompleter->tryCompleteError(
          std::make_exception_ptr(AppWebMachineProtocol::startupException(*core, *session)));
    }
    // Without a presentation or a window service there is no window to tell. Otherwise everything
    // the call needs is copied out, because the locks end with this block.
    if (!session->presentation || !core->services.windows) co_return;
    windows = core->services.windows;
    context = session->context;
    handle = session->handle;
    presentation = *session->presentation;
    message = core->isAppWeb() ? std::string("The Flutter web Preview stopped.")
                               : "The web development server stopped (code " +
                                     std::to_string(exitCode) + ").";
  }
  try {
    co_await windows->showFailure(std::move(context), std::move(handle), std::move(message),
                                  std::move(presentation));
  } catch (...) {
    // The window may be gone already; the run's failure is in its state.
  }
}

}  // namespace

// Order matters here: the cheap checks on surface and paths reject a bad context before anything
// is created on disk, and the source must be in place before prepareLaunch() resolves a working
// directory and prepares dependencies.
QCoro::Task<void> WebRuntimeStarter::prepare(RuntimeAdapterContext context) {
  if (context.surface.adapterKey != m_core.adapterKey) {
    throw RuntimeAdapterException("web_surface_required",
                                  "The web adapter can only start web preview surfaces.");
  }
  if (!isExistingAbsoluteFolder(context.sourceDirectory)) {
    throw RuntimeAdapterException("web_source_unavailable",
                                  "The web preview source directory is unavailable.");
  }
  // The path must be absolute and must not be one that containsTrevixMetadata() reports; this is
  // decided before the directory is created.
  if (context.runtimeDirectory.empty() || context.runtimeDirectory.front() != '/' ||
      WebRuntimeLaunchSettings::containsTrevixMetadata(context.runtimeDirectory)) {
    throw RuntimeAdapterException("web_runtime_path_unsafe",
                                  "Web runtime state must use an app-managed directory.");
  }
  fs::create_directories(context.runtimeDirectory);
  co_await prepareSource(context);

  // Policy: the generated inputs go back whatever happens; kept after a success, so that the
  // readiness wait and a reload can put them back again after the build tool ran.
  const std::string instanceId = context.instance.id;
  std::exception_ptr failure;
  try {
    co_await prepareLaunch(context);
  } catch (...) {
    failure = std::current_exception();
  }
  // The second argument is true only after a failure, which is how the two cases of the policy
  // above are told apart.
  m_core.restoreGeneratedInputs(instanceId, failure != nullptr);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> WebRuntimeStarter::prepareSource(RuntimeAdapterContext context) {
  const std::string instanceId = context.instance.id;
  const WebRuntimeStopSignal stop = m_core.stopSignal(instanceId);
  // A run outside the main checkout gets its own snapshot and records no generated inputs, since
  // its build does not write into the main checkout's source.
  if (!context.usesMainCheckout) {
    co_await m_core.snapshot.prepare(context, stop);
    co_return;
  }
  co_await m_core.mainSource.prepare(context, stop);
  WebGeneratedInputs inputs = co_await m_core.mainSource.generatedInputs(context, stop);
  // Stored under the instance id, where the restore step at the end of prepare() can find it.
  m_core.mainGeneratedInputs[instanceId] = std::move(inputs);
}

QCoro::Task<void> WebRuntimeStarter::prepareLaunch(RuntimeAdapterContext context) {
  const std::string instanceId = context.instance.id;
  const WebRuntimeStopSignal stop = m_core.stopSignal(instanceId);
  const std::string executable = co_await m_core.resolveExecutable(context, stop);
  // Remembered so that start() need not resolve the executable a second time.
  m_core.resolvedExecutables[instanceId] = executable;
  const std::string workingDirectory = co_await m_core.resolveWorkingDirectory(context, stop);

  // There are three outcomes: a declared, non-blank string is trimmed and resolved against the
  // working directory; otherwise an app web run reuses its runtime executable; otherwise the value
  // stays empty and the preparation step receives none.
  std::optional<std::string> prepareExecutable;
  const Value* declared =
      WebRuntimeLaunchSettings::configurationValue(context.surface, "prepareExecutable");
  if (declared != nullptr && declared->is_string() && !text::isBlank(declared->get<std::string>())) {
    prepareExecutable = co_await m_core.resolveNamedExecutable(
        text::trim(declared->get<std::string>()), workingDirectory, stop);
  } else if (m_core.isAppWeb()) {
    prepareExecutable = executable;
  }

  // Both addresses are checked before the dependency step, so a rejected URL ends the preparation
  // before that work begins. The results are not needed here; only the failure matters.
  WebRuntimeLaunchSettings::requireLoopbackUri(
      WebRuntimeLaunchSettings::resolveLocalUri(context.surface), "local URL");
  WebRuntimeLaunchSettings::requireLoopbackUri(
      WebRuntimeLaunchSettings::resolveReadyUri(context.surface), "readiness URL");

  // The environment is built for the program that will do the preparing, falling back to the
  // runtime executable when there is no separate one.
  EnvironmentMap environment =
      m_core.childEnvironment(context, prepareExecutable.value_or(executable), {});
  co_await m_core.preparation.prepare(context, std::move(environment), prepareExecutable,
                                      workingDirectory, stop);
}

// Launches the process and returns its handle. The session becomes visible in the core only near
// the end, so a failure on the way leaves no entry behind.
QCoro::Task<RuntimeHandle> WebRuntimeStarter::start(RuntimeAdapterContext context) {
  const std::string instanceId = context.instance.id;
  if (m_core.sessions.contains(instanceId)) {
    throw RuntimeAdapterException("web_instance_already_running",
                                  "That web preview instance is already running.");
  }
  const WebRuntimeStopSignal stop = m_core.stopSignal(instanceId);
  const std::string runtimeUri = WebRuntimeLaunchSettings::resolveRuntimeLocalUri(context.surface);
  // Uses the executable kept by prepareLaunch() and resolves it again only if none was kept.
  const auto kept = m_core.resolvedExecutables.find(instanceId);
  const std::string executable = kept != m_core.resolvedExecutables.end()
                                     ? kept->second
                                     : co_await m_core.resolveExecutable(context, stop);
  const std::string workingDirectory = co_await m_core.resolveWorkingDirectory(context, stop);
  const std::vector<std::string> arguments =
      WebRuntimeLaunchSettings::resolveArguments(context.surface, runtimeUri);
  const EnvironmentMap environment = m_core.childEnvironment(
      context, executable, WebRuntimeLaunchSettings::runtimeAdditions(context.surface, runtimeUri));

  RivuParentWatchedProcess launcher(m_core.clock, *m_core.services.processTable);
  auto session = std::make_shared<WebRuntimeSession>();
  // With the parent environment excluded, the child sees only what childEnvironment() put
  // together, so a variable it needs must be added there.
  session->process = co_await launcher.start(
      executable, arguments,
      ParentWatchedStartOptions{.environment = environment,
                                .includeParentEnvironment = false,
                                .workingDirectory = workingDirectory});
  session->context = context;
  session->runtimeUri = runtimeUri;
  session->publicUri = context.publicUri;
  session->releaseBuild = AppWebBuild::isRelease(context.surface);
  // Must exist before any line reaches the machine protocol; handleExit() fails it if the process
  // ends first.
  if (m_core.isAppWeb()) session->appStartedCompleter.emplace();
  // Output that arrives while the gateway starts is kept too.
  watch(session);

  std::exception_ptr failure;
  try {
    session->gateway = co_await startGateway(context, runtimeUri);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The session is not yet in the core's table, so the process has to be told to stop here
    // before the error is passed on.
    session->process->sendSignal(SIGTERM);
    std::rethrow_exception(failure);
  }

  Completer<int> exited;
  // localUri is the gateway's address when there is a gateway that reports one, and the process's
  // own address otherwise. The exit future is a placeholder until it is replaced below.
  session->handle = RuntimeHandle{
      .instanceId = instanceId,
      .adapterKey = m_core.adapterKey,
      .sourceRevision = context.instance.sourceRevision,
      .startedAt = m_core.clock.now(),
      .localUri = session->gateway ? session->gateway->localUri().value_or(runtimeUri) : runtimeUri,
      .processId = std::to_string(session->process->pid()),
      .exitCode = Future<int>(),
  };
  ChildProcess* process = session->process.get();
  // The process may have ended while the gateway was starting. Its exited signal would not come
  // again, so the stored code completes the future directly.
  if (process->exitCode()) {
    exited.tryComplete(*process->exitCode());
  } else {
    QObject::connect(process, &ChildProcess::exited, process,
                     [exited](int code) { exited.tryComplete(code); });
  }
  session->handle.exitCode = exited.future();
  m_core.sessions[instanceId] = session;
  // Nothing suspends between this line and the end of the replay, so no new line from the event
  // loop can get ahead of the buffered ones. The session is entered in the core first, so the
  // protocol handler sees a registered run.
  session->entered = true;
  for (std::string& line : std::exchange(session->earlyLines, {})) {
    appendOutputLine(m_core, *session, std::move(line));
  }
  // An exit during the gateway's start was already reported to handleExit(), which returned early
  // because the session was not held. Now that it is, the full handling can run.
  if (process->exitCode()) {
    launch(handleExit(m_core.weak_from_this(), session, *process->exitCode()),
           "handle the web Preview process exit");
  }
  co_return copied(session->handle);
}

// Returns null when the run has its own snapshot and asks for no browser verification; start()
// then exposes the process's address directly. A main checkout run gets a gateway in either case.
QCoro::Task<std::shared_ptr<IoLocalPreviewGateway>> WebRuntimeStarter::startGateway(
    RuntimeAdapterContext context, std::string runtimeUri) {
  const Value* verification =
      WebRuntimeLaunchSettings::configurationValue(context.surface, "browserVerification");
  const bool verify = verification != nullptr && *verification == "trevixRivu";
  if (!context.usesMainCheckout && !verify) co_return std::shared_ptr<IoLocalPreviewGateway>();

  LocalPreviewGatewayOptions options{.localAccessOnly = true, .injectClientScript = true};
  if (verify) {
    if (!m_core.services.livePreviews) {
      throw RuntimeAdapterException(
          "web_browser_verification_unavailable",
          "The Preview browser verification is unavailable on this Mac.");
    }
    const auto service = PreviewBrowserVerificationService::create(
        m_core.clock, m_core.services.livePreviews, context.instance.organizationId,
        context.instance.projectId, context.surface.id);
    // The callback holds the service by value, so it stays usable for as long as the gateway keeps
    // the callback.
    options.verifyBrowser = [service]() { return service->verify(); };
  }
  if (context.usesMainCheckout) {
    // A JSON array keeps the three ids distinct, where plain joining could make "a-b" with "c"
    // equal to "a" with "b-c".
    options.browserProfileKey = toJson(Value::array(
        {context.instance.organizationId, context.instance.projectId, context.surface.id}));
  }
  const auto gateway = IoLocalPreviewGateway::create(
      LocalPreviewGatewayServices{.clock = &m_core.clock,
                                  .browserOrigins = m_core.services.browserOrigins,
                                  .liveSettings = m_core.services.liveSettings,
                                  .log = m_core.services.log.get()},
      runtimeUri, [](std::string) -> QCoro::Task<bool> { co_return false; }, std::move(options));
  // The upstream is marked not ready before the gateway starts listening, since the process has
  // only just been launched.
  gateway->updateUpstream(runtimeUri,
                          LocalPreviewUpstreamUpdate{.sourceRevision = context.instance.sourceRevision,
                                                     .ready = false,
                                                     .preservePublicHost = m_core.isAppWeb()});
  std::exception_ptr failure;
  try {
    co_await gateway->start();
  } catch (...) {
    failure = std::current_exception();
  }
  // The close is awaited outside the handler because C++ does not allow co_await inside a catch
  // block.
  if (failure) {
    co_await gateway->close();
    std::rethrow_exception(failure);
  }
  co_return gateway;
}

// Must run before the first suspension after the launch, so that no output or exit signal is
// missed.
void WebRuntimeStarter::watch(const std::shared_ptr<WebRuntimeSession>& session) {
  const std::weak_ptr<WebRuntimeCore> weakCore = m_core.weak_from_this();
  const std::weak_ptr<WebRuntimeSession> weakSession = session;
  const auto onLine = [weakCore, weakSession](std::string line) {
    const auto core = weakCore.lock();
    const auto live = weakSession.lock();
    if (!core || !live) return;
    // Until start() has entered the session, lines are only collected, not interpreted.
    if (!live->entered) {
      live->earlyLines.push_back(std::move(line));
      return;
    }
    appendOutputLine(*core, *live, std::move(line));
  };
  // Each stream has its own splitter, so a half-received line on standard output is not joined to
  // text from standard error.
  session->outputLines = std::make_unique<LineSplitter>(onLine, WebRuntimeSession::kLineBytes);
  session->errorLines = std::make_unique<LineSplitter>(onLine, WebRuntimeSession::kLineBytes);
  Completer<void> outputDone;
  session->outputDone = outputDone.future();

  ChildProcess* process = session->process.get();
  // The process is also the context object of each connection, so Qt drops them when it is
  // destroyed and the raw pointer used below cannot outlive it.
  QObject::connect(process, &ChildProcess::standardOutputRead, process,
                   [weakSession](const QByteArray& bytes) {
                     if (const auto live = weakSession.lock()) live->outputLines->append(bytes);
                   });
  QObject::connect(process, &ChildProcess::standardErrorRead, process,
                   [weakSession](const QByteArray& bytes) {
                     if (const auto live = weakSession.lock()) live->errorLines->append(bytes);
                   });
  const auto onEnd = [weakSession, process, outputDone](bool standardOutput) {
    if (const auto live = weakSession.lock()) {
      (standardOutput ? live->outputLines : live->errorLines)->finish();
    }
    // The first stream to end finds the other still open and leaves the future pending; the second
    // one completes it.
    if (process->hasStandardOutputEnded() && process->hasStandardErrorEnded()) {
      outputDone.tryComplete();
    }
  };
  QObject::connect(process, &ChildProcess::standardOutputEnded, process,
                   [onEnd](const QString&) { onEnd(true); });
  QObject::connect(process, &ChildProcess::standardErrorEnded, process,
                   [onEnd](const QString&) { onEnd(false); });
  // A signal handler cannot await, so the exit handling is launched as a task of its own.
  QObject::connect(process, &ChildProcess::exited, process, [weakCore, weakSession](int code) {
    launch(handleExit(weakCore, weakSession, code), "handle the web Preview process exit");
  });
}

}  // namespace trevix::internal
