/*
 * Keeps at most one preview session per key and drives its runtime through an adapter: prepare,
 * start, wait for readiness, configure, reload, restart and stop. Public calls queue per key
 * through beginTurn and endTurn, so the Locked methods run one at a time for a key while different
 * keys proceed side by side. Each step writes a changed copy of the session back with store, which
 * tells the listeners. Reaching ready also sets a watch on the process, whose exit queues like any
 * other call. Shutdown refuses new turns, cancels readiness waits, drains the queues and then
 * stops what is left.
 */
#include "preview/primary/preview_runtime_service.h"

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "models/rivu_live_preview_request.h"
#include "platform/cache/rivu_cache_activity_lease.h"
#include "preview/adapters/runtime_adapter.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/web/app_web_build.h"

#include <algorithm>

namespace trevix {

namespace {

using State = PreviewRuntimeSessionState;

RuntimeAdapterException runtimeDisposedError() {
  return RuntimeAdapterException("preview_runtime_disposed",
                                 "This Preview runtime is shutting down.");
}

RuntimeAdapterException runtimeNotReadyError() {
  return RuntimeAdapterException("preview_runtime_not_ready",
                                 "Start this preview before using its runtime controls.");
}

// Carries the same message as the not-ready error under its own code: here a session is in the
// ready state, or is to be restarted, yet holds no handle to act on.
RuntimeAdapterException runtimeHandleError() {
  return RuntimeAdapterException("preview_runtime_handle_unavailable",
                                 "Start this preview before using its runtime controls.");
}

// The reporter may be empty, as when updateLocked starts afresh with {}; the phase is then
// skipped. Otherwise the caller waits for the report to finish, and an exception from it travels
// into the calling step.
QCoro::Task<void> reportPhase(const PreviewStartupReporter& reporter,
                              RivuPreviewStartupPhase phase) {
  if (reporter) {
    QCoro::Task<void> reported = reporter(phase);
    co_await std::move(reported);
  }
}

// Gives lambdas that return a task without being coroutines themselves a finished task to hand
// back.
QCoro::Task<void> nothingToDo() {
  co_return;
}

// Decides whether configure is called at all during a start, reuse, reload or restart. Null and {}
// count as no configuration; {"a": 1} does, and so does any other non-null value, even an empty
// array.
bool hasConfiguration(const Value& configuration) {
  return configuration.is_object() ? !configuration.empty() : !configuration.is_null();
}

}  // namespace

// Ends a turn of the exclusive chain however the action ended.
class PreviewRuntimeService::TurnEnd {
 public:
  TurnEnd(PreviewRuntimeService& service, Turn turn)
      : m_service(service), m_turn(std::move(turn)) {}
  ~TurnEnd() { m_service.endTurn(m_turn); }
  TurnEnd(const TurnEnd&) = delete;
  TurnEnd& operator=(const TurnEnd&) = delete;

 private:
  PreviewRuntimeService& m_service;
  Turn m_turn;
};

// The methods rely on shared_from_this and weak_from_this, so an instance has to be owned by a
// shared_ptr; without one, shared_from_this throws std::bad_weak_ptr.
std::shared_ptr<PreviewRuntimeService> PreviewRuntimeService::create(
    Clock& clock, RuntimeAdapterRegistry registry) {
  return std::shared_ptr<PreviewRuntimeService>(
      new PreviewRuntimeService(clock, std::move(registry)));
}

PreviewRuntimeService::PreviewRuntimeService(Clock& clock, RuntimeAdapterRegistry registry)
    : m_clock(clock), m_registry(std::move(registry)) {}

PreviewRuntimeService::~PreviewRuntimeService() = default;

void PreviewRuntimeService::checkOpen() const {
  if (m_disposed) throw runtimeDisposedError();
}

// Races the adapter's wait against the closing token, so a shutdown need not sit out a long
// readiness timeout. The cancellation surfaces as the disposed error, which callers handle like
// any other failed wait.
QCoro::Task<void> PreviewRuntimeService::waitUntilReady(std::shared_ptr<RuntimeAdapter> adapter,
                                                        RuntimeHandle handle, Duration timeout) {
  const CancellationToken closing = m_closing.token();
  try {
    co_await race(adapter->waitUntilReady(std::move(handle), timeout), closing);
  } catch (const Cancelled&) {
    throw runtimeDisposedError();
  }
}

// Joins the queue of a key and returns once the turn has come. With calls A, B and C on one key, A
// finds no tail and goes on at once, B waits for A's tail and C for B's, so they run in order of
// arrival. Whoever receives the turn must pass it to endTurn, or all later calls on that key wait
// forever.
QCoro::Task<PreviewRuntimeService::Turn> PreviewRuntimeService::beginTurn(std::string key) {
  checkOpen();
  const auto found = m_tails.find(key);
  const Future<void> previous = found == m_tails.end() ? Future<void>::ready() : found->second;
  Turn turn{.key = key, .signal = Completer<void>(), .tail = {}};
  // The signal completes only after this turn's action, which runs after the previous tail.
  turn.tail = turn.signal.future();
  // Replaced before the first suspension: if the lookup and this write were separated by a wait,
  // two callers could pick the same predecessor and run together.
  m_tails[key] = turn.tail;
  try {
    co_await previous;
  } catch (...) {
  }
  // Shutdown may have begun during the wait. No TurnEnd exists yet at this point, so the turn is
  // ended by hand; otherwise shutdownNow, which awaits this tail, would never finish.
  if (m_disposed) {
    endTurn(turn);
    throw runtimeDisposedError();
  }
  co_return turn;
}

void PreviewRuntimeService::endTurn(const Turn& turn) {
  turn.signal.tryComplete();
  const auto found = m_tails.find(turn.key);
  // Erases the entry only while this turn is still the last in the queue. If B has queued behind
  // A, the map already holds B's tail; erasing it when A ends would let a third call start beside
  // B.
  if (found != m_tails.end() && found->second == turn.tail) m_tails.erase(found);
}

// Runs an action within one turn of its key. The action is kept in this coroutine's frame, so its
// captures live until the task it returned has ended.
template <typename T>
QCoro::Task<T> PreviewRuntimeService::exclusively(std::string key,
                                                  std::function<QCoro::Task<T>()> action) {
  // Declared before the turn's guard and so destroyed after it: the guard's destructor still
  // reaches a living service. It also lets the actions call weak.lock() without a null check.
  const auto self = shared_from_this();
  const TurnEnd end(*this, co_await beginTurn(key));
  co_return co_await action();
}

QCoro::Task<void> PreviewRuntimeService::runExclusive(std::string key,
                                                      std::function<QCoro::Task<void>()> action) {
  return exclusively<void>(std::move(key), std::move(action));
}

QCoro::Task<PreviewRuntimeSession> PreviewRuntimeService::start(PreviewRuntimeStartRequest request,
                                                                PreviewStartupReporter reporter) {
  // Read before the request is moved into the action below.
  const std::string key = request.key();
  const auto weak = weak_from_this();
  return exclusively<PreviewRuntimeSession>(
      key, [weak, request = std::move(request), reporter = std::move(reporter)] {
        return weak.lock()->startLocked(request, reporter);
      });
}

QCoro::Task<PreviewRuntimeSession> PreviewRuntimeService::configure(Value configuration,
                                                                    std::string key) {
  const auto weak = weak_from_this();
  return exclusively<PreviewRuntimeSession>(
      key, [weak, configuration = std::move(configuration), key] {
        return weak.lock()->configureLocked(configuration, key);
      });
}

QCoro::Task<PreviewRuntimeSession> PreviewRuntimeService::updateSource(
    PreviewRuntimeStartRequest request) {
  const std::string key = request.key();
  const auto weak = weak_from_this();
  return exclusively<PreviewRuntimeSession>(
      key, [weak, request = std::move(request)] { return weak.lock()->updateLocked(request); });
}

QCoro::Task<void> PreviewRuntimeService::stop(std::string key) {
  const auto weak = weak_from_this();
  return exclusively<void>(key, [weak, key] { return weak.lock()->stopLocked(key); });
}

// Tries the running preview first and starts afresh only when reuse declines. For a move from
// revision r1 to r2, reuseLocked returns none without touching the runtime, the old one is stopped
// here, and then the new one starts. If that stop throws, the start fails with it and no second
// runtime is launched.
QCoro::Task<PreviewRuntimeSession> PreviewRuntimeService::startLocked(
    PreviewRuntimeStartRequest request, PreviewStartupReporter reporter) {
  const auto self = shared_from_this();
  const std::string key = request.key();
  if (const std::optional<PreviewRuntimeSession> existing = find(key)) {
    std::optional<PreviewRuntimeSession> reused =
        co_await reuseLocked(*existing, request, reporter);
    if (reused) co_return *reused;
  }
  // Looks the session up again because reuseLocked may have stopped and forgotten it; then there
  // is nothing left to stop.
  if (const std::optional<PreviewRuntimeSession> existing = find(key);
      existing && existing->handle) {
    co_await stopLocked(key);
  }
  co_return co_await freshStartLocked(std::move(request), std::move(reporter));
}

// Returns the running session when revision, surface and context still fit and the app answers
// once more. None means that the caller must start afresh: on a mismatch the old runtime is still
// running, after a failed check it has been stopped and forgotten. An error from that stop goes to
// the caller.
QCoro::Task<std::optional<PreviewRuntimeSession>> PreviewRuntimeService::reuseLocked(
    PreviewRuntimeSession existing, PreviewRuntimeStartRequest request,
    PreviewStartupReporter reporter) {
  const RuntimeAdapterContext& requested = request.context;
  // A development build of the toolkit bakes its public address in.
  const bool newPublicAddress = existing.adapter && existing.adapter->adapterKey() == "flutterWeb" &&
                                !AppWebBuild::isRelease(requested.surface) &&
                                requested.publicUri &&
                                requested.publicUri != existing.context.publicUri;
  if (!existing.isReadyWithHandle() || existing.context.instance.id != existing.handle->instanceId ||
      existing.context.instance.sourceRevision != requested.instance.sourceRevision ||
      !previewSurfacesMatch(existing.context.surface, requested.surface) ||
      !previewContextsMatch(existing.context, requested) || newPublicAddress) {
    co_return std::nullopt;
  }
  std::exception_ptr failure;
  try {
    co_await reportPhase(reporter, RivuPreviewStartupPhase::waitingForApp);
    co_await waitUntilReady(existing.adapter, *existing.handle, request.readinessTimeout);
    if (hasConfiguration(request.configuration)) {
      co_await reportPhase(reporter, RivuPreviewStartupPhase::configuringSurface);
      co_await existing.adapter->configure(*existing.handle, request.configuration);
    }
    co_await reportPhase(reporter, RivuPreviewStartupPhase::ready);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The old runtime no longer serves: a fresh one starts in the same call.
    co_await stopLocked(existing.key);
    forget(existing.key);
    co_return std::nullopt;
  }
  // The stored context is kept and takes over only a newly given public address; a request without
  // one leaves the known address in place.
  RuntimeAdapterContext context = existing.context;
  if (requested.publicUri) context.publicUri = requested.publicUri;
  PreviewRuntimeSession session = ready(existing, std::move(context), *existing.handle);
  co_return session;
}

// Starts a runtime for a key that has none running. The session is stored at each stage, so
// listeners can follow it. On failure it stays listed as failed without a handle, which makes the
// next start skip reuse and come straight back here.
QCoro::Task<PreviewRuntimeSession> PreviewRuntimeService::freshStartLocked(
    PreviewRuntimeStartRequest request, PreviewStartupReporter reporter) {
  const std::string key = request.key();
  const std::shared_ptr<RuntimeAdapter> adapter = m_registry.adapterFor(request.context.surface);
  PreviewRuntimeSession session{.key = key,
                                .adapter = adapter,
                                .context = request.context,
                                .state = State::preparing,
                                .handle = std::nullopt};
  store(session);
  co_await reportPhase(reporter, RivuPreviewStartupPhase::preparingRuntime);

  std::exception_ptr failure;
  try {
    // Keeps the cache pruner away from the runtime's folder while the runtime exists.
    std::shared_ptr<RivuCacheActivityLease> lease =
        co_await RivuCacheActivityLease::acquire(m_clock, request.context.runtimeDirectory);
    m_leases[key] = std::move(lease);
    co_await adapter->prepare(request.context);
    session.state = State::starting;
    store(session);
    co_await reportPhase(reporter, RivuPreviewStartupPhase::startingRuntime);
    RuntimeHandle handle = co_await adapter->start(request.context);
    // Recorded before the readiness wait, so that a timeout or a failed configure below still
    // finds the process to stop.
    session.handle = handle;
    store(session);
    co_await reportPhase(reporter, RivuPreviewStartupPhase::waitingForApp);
    co_await waitUntilReady(adapter, handle, request.readinessTimeout);
    if (hasConfiguration(request.configuration)) {
      co_await reportPhase(reporter, RivuPreviewStartupPhase::configuringSurface);
      co_await adapter->configure(handle, request.configuration);
    }
    session = ready(session, request.context, handle);
    co_await reportPhase(reporter, RivuPreviewStartupPhase::ready);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return session;

  // A failed start leaves no process and no lease behind.
  if (session.handle) {
    try {
      co_await adapter->stop(*session.handle);
    } catch (...) {
    }
  }
  try {
    co_await releaseLease(key);
  } catch (...) {
  }
  session.state = State::failed;
  session.handle.reset();
  store(session);
  std::rethrow_exception(failure);
}

// Applies a configuration to a running preview. A failed configure does not end the runtime: the
// session returns to ready and the error is rethrown. If the process exits meanwhile, its watch
// waits for this turn to end and then marks the session failed.
QCoro::Task<PreviewRuntimeSession> PreviewRuntimeService::configureLocked(Value configuration,
                                                                          std::string key) {
  const auto self = shared_from_this();
  std::optional<PreviewRuntimeSession> current = find(key);
  if (!current || !current->isReadyWithHandle()) throw runtimeNotReadyError();
  PreviewRuntimeSession session = *current;
  session.state = State::configuring;
  store(session);
  std::exception_ptr failure;
  try {
    co_await session.adapter->configure(*session.handle, configuration);
  } catch (...) {
    failure = std::current_exception();
  }
  session.state = State::ready;
  store(session);
  if (failure) std::rethrow_exception(failure);
  co_return session;
}

// Moves a running preview to new source by the lightest way that fits. The same revision with
// matching surface and context returns the session untouched. A new revision alone reloads in
// place if the surface supports it; a changed surface or context under the same adapter restarts;
// another adapter means a stop and a fresh start.
QCoro::Task<PreviewRuntimeSession> PreviewRuntimeService::updateLocked(
    PreviewRuntimeStartRequest request) {
  const auto self = shared_from_this();
  const std::optional<PreviewRuntimeSession> current = find(request.key());
  if (!current || current->state != State::ready) throw runtimeNotReadyError();
  if (!current->handle) throw runtimeHandleError();
  const bool matching = previewSurfacesMatch(current->context.surface, request.context.surface) &&
                        previewContextsMatch(current->context, request.context);
  if (current->context.instance.sourceRevision == request.context.instance.sourceRevision &&
      matching) {
    co_return *current;
  }
  const std::shared_ptr<RuntimeAdapter> adapter = m_registry.adapterFor(request.context.surface);
  const bool sameAdapter = current->adapter && current->adapter->adapterKey() == adapter->adapterKey();
  const bool hotReload =
      request.context.surface.resolvedSupportsHotReload() && sameAdapter && matching;
  if (!hotReload && !sameAdapter) {
    co_await stopLocked(current->key);
    co_return co_await freshStartLocked(std::move(request), {});
  }
  if (!hotReload) co_return co_await restartLocked(*current, std::move(request));

  // Runs before the session is stored as reloading: if prepare throws, the stored session is still
  // ready with its former context.
  co_await adapter->prepare(request.context);
  PreviewRuntimeSession reloading = *current;
  reloading.context = request.context;
  reloading.state = State::reloading;
  store(reloading);
  // The process stays the same and only the revision in the handle changes, so the watch already
  // set on this process id goes on serving.
  RuntimeHandle moved = *current->handle;
  moved.sourceRevision = request.context.instance.sourceRevision;
  bool reloaded = false;
  try {
    co_await current->adapter->reload(moved);
    if (hasConfiguration(request.configuration))
      co_await current->adapter->configure(moved, request.configuration);
    reloaded = true;
  } catch (...) {
  }
  // A runtime that could not reload in place restarts on the new source.
  if (!reloaded) co_return co_await restartLocked(*current, std::move(request));
  co_return ready(reloading, request.context, moved);
}

// Replaces the runtime through the adapter's restart while the cache lease taken at the start
// stays in place. Only a failure releases the lease and leaves the session failed without a
// handle.
QCoro::Task<PreviewRuntimeSession> PreviewRuntimeService::restartLocked(
    PreviewRuntimeSession current, PreviewRuntimeStartRequest request) {
  if (!current.handle) throw runtimeHandleError();
  PreviewRuntimeSession session = current;
  session.context = request.context;
  session.state = State::restarting;
  store(session);
  std::optional<RuntimeHandle> restarted;
  std::exception_ptr failure;
  try {
    restarted = co_await current.adapter->restart(request.context, *current.handle);
    co_await waitUntilReady(current.adapter, *restarted, request.readinessTimeout);
    if (hasConfiguration(request.configuration))
      co_await current.adapter->configure(*restarted, request.configuration);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return ready(session, request.context, *restarted);
  if (restarted) {
    try {
      co_await current.adapter->stop(*restarted);
    } catch (...) {
    }
  }
  try {
    co_await releaseLease(session.key);
  } catch (...) {
  }
  session.state = State::failed;
  session.handle.reset();
  store(session);
  std::rethrow_exception(failure);
}

// Stops the runtime of a key in two stages. A session with a handle is stopped and stays listed as
// stopped; one without a handle, such as after an earlier stop or a failed start, is removed from
// the list. An unknown key does nothing.
QCoro::Task<void> PreviewRuntimeService::stopLocked(std::string key) {
  const auto self = shared_from_this();
  std::optional<PreviewRuntimeSession> current = find(key);
  if (!current) co_return;
  if (!current->handle) {
    forget(key);
    co_await releaseLease(key);
    // forget does not notify, unlike store, so the removal is announced here.
    if (!m_disposed) notifyListeners();
    co_return;
  }
  PreviewRuntimeSession session = *current;
  session.state = State::stopping;
  store(session);
  std::exception_ptr failure;
  try {
    co_await session.adapter->stop(*session.handle);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The handle and the lease stay, so that a later start stops it again.
    session.state = State::failed;
    store(session);
    std::rethrow_exception(failure);
  }
  session.state = State::stopped;
  session.handle.reset();
  store(session);
  co_await releaseLease(key);
}

QCoro::Task<void> PreviewRuntimeService::releaseLease(std::string key) {
  const auto found = m_leases.find(key);
  if (found == m_leases.end()) co_return;
  const std::shared_ptr<RivuCacheActivityLease> lease = found->second;
  // Taken out of the map before the wait, so a repeated call finds nothing and the lease is
  // released once; the local pointer keeps it alive meanwhile.
  m_leases.erase(found);
  co_await lease->release();
}

// The common end of a start, reuse, reload or restart: stores the session as ready and makes sure
// its process is watched.
PreviewRuntimeSession PreviewRuntimeService::ready(const PreviewRuntimeSession& base,
                                                   RuntimeAdapterContext context,
                                                   RuntimeHandle handle) {
  PreviewRuntimeSession session = base;
  session.context = std::move(context);
  session.state = State::ready;
  session.handle = handle;
  store(session);
  watchTermination(session.key, handle);
  return session;
}

// Marks a session failed when its process ends by itself. Handles without a process id or a valid
// exit future are not watched. The watch holds the service weakly, so a long-running process does
// not keep it alive.
void PreviewRuntimeService::watchTermination(const std::string& key, const RuntimeHandle& handle) {
  if (handle.processId.empty() || !handle.exitCode.isValid()) return;
  std::string name = key;
  // The NUL keeps the two parts apart: key "a" with process "12" and key "a1" with process "2"
  // would otherwise both give "a12".
  name += '\0';
  name += handle.processId;
  // A reused or reloaded runtime comes through ready again with the same process id and must not
  // get a second watch.
  if (!m_watches.insert(name).second) return;
  const std::weak_ptr<PreviewRuntimeService> weak = weak_from_this();
  const Future<int> exited = handle.exitCode;
  launch(
      [weak, exited, key, processId = handle.processId, name]() -> QCoro::Task<void> {
        bool ended = true;
        try {
          co_await exited;
        } catch (...) {
          ended = false;
        }
        if (ended) {
          try {
            co_await [&weak, &key, &processId] {
              if (const auto self = weak.lock()) return self->onRuntimeExited(key, processId);
              return nothingToDo();
            }();
          } catch (...) {
          }
        }
        // Frees the name, so that a later run given the same process id can be watched again.
        if (const auto self = weak.lock()) self->m_watches.erase(name);
      },
      "watch a preview runtime's process");
}

// Queues behind whatever is running for the key and judges the session as that turn left it. After
// a regular stop the handle is already gone, so the exit changes nothing.
QCoro::Task<void> PreviewRuntimeService::onRuntimeExited(std::string key, std::string processId) {
  const auto weak = weak_from_this();
  co_await exclusively<void>(key, [weak, key, processId]() -> QCoro::Task<void> {
    const auto self = weak.lock();
    if (!self) return nothingToDo();
    const std::optional<PreviewRuntimeSession> current = self->find(key);
    // A watch of an earlier run never fails a newer one.
    if (!current || !current->handle || current->handle->processId != processId ||
        current->state == State::stopping || current->state == State::stopped ||
        current->state == State::failed)
      return nothingToDo();
    PreviewRuntimeSession failed = *current;
    failed.state = State::failed;
    failed.handle.reset();
    self->store(failed);
    return self->releaseLease(key);
  });
}

// Returns a copy. Changes to it take effect only through store, and it stays valid across a
// co_await while the list changes.
std::optional<PreviewRuntimeSession> PreviewRuntimeService::find(const std::string& key) const {
  for (const PreviewRuntimeSession& session : m_sessions)
    if (session.key == key) return session;
  return std::nullopt;
}

// Replaces the session with the same key or appends a new one, which keeps one entry per key. Once
// shutdown has begun, listeners are no longer told.
void PreviewRuntimeService::store(PreviewRuntimeSession session) {
  const auto found = std::find_if(m_sessions.begin(), m_sessions.end(),
                                  [&session](const auto& s) { return s.key == session.key; });
  if (found == m_sessions.end()) {
    m_sessions.push_back(std::move(session));
  } else {
    *found = std::move(session);
  }
  if (!m_disposed) notifyListeners();
}

void PreviewRuntimeService::forget(const std::string& key) {
  std::erase_if(m_sessions, [&key](const PreviewRuntimeSession& s) { return s.key == key; });
}

std::optional<PreviewRuntimeSession> PreviewRuntimeService::sessionFor(
    std::string_view organizationId, std::string_view projectId,
    std::string_view surfaceId) const {
  return find(previewIdentityKey(organizationId, projectId, surfaceId));
}

// Includes failed and stopped sessions that are still listed; callers that need a running one have
// to check the state.
std::vector<PreviewRuntimeSession> PreviewRuntimeService::sessionsForProject(
    std::string_view organizationId, std::string_view projectId) const {
  std::vector<PreviewRuntimeSession> sessions;
  for (const PreviewRuntimeSession& session : m_sessions) {
    if (session.context.instance.organizationId == organizationId &&
        session.context.instance.projectId == projectId)
      sessions.push_back(session);
  }
  return sessions;
}

// The first call starts the work and later ones await the same future, so the runtimes are stopped
// once however many callers ask.
QCoro::Task<void> PreviewRuntimeService::shutdown() {
  const auto self = shared_from_this();
  if (!m_shutdown) m_shutdown = toFuture(shutdownNow());
  const Future<void> work = *m_shutdown;
  co_await work;
}

// Starts the shutdown without waiting for it. QCoro tasks run at once up to their first
// suspension, so m_disposed is set before the listeners are torn down and later store calls do not
// notify them. The running task keeps the service alive until it ends.
void PreviewRuntimeService::dispose() {
  if (!m_shutdown) m_shutdown = toFuture(shutdownNow());
  Listenable::dispose();
}

QCoro::Task<void> PreviewRuntimeService::shutdownNow() {
  const auto self = shared_from_this();
  // Set before the cancel and the drain: new calls are refused from here on, and calls already
  // queued give up as soon as their turn comes.
  m_disposed = true;
  m_closing.cancel();
  // Copied because endTurn erases entries while this loop waits. One tail per key is enough, since
  // the last turn of a queue ends after all those before it.
  std::vector<Future<void>> tails;
  for (const auto& [key, tail] : m_tails) tails.push_back(tail);
  for (const Future<void>& tail : tails) {
    try {
      co_await tail;
    } catch (...) {
    }
  }
  // Read only after the queues are drained, so that a runtime started by a turn still under way is
  // included. A copy is needed because forget changes the list; errors are swallowed so that one
  // failing stop does not keep the others from being stopped.
  const std::vector<PreviewRuntimeSession> sessions = m_sessions;
  for (const PreviewRuntimeSession& session : sessions) {
    forget(session.key);
    if (session.handle && session.adapter) {
      try {
        co_await session.adapter->stop(*session.handle);
      } catch (...) {
      }
    }
    try {
      co_await releaseLease(session.key);
    } catch (...) {
    }
  }
  // Covers leases whose key had no session in the list above.
  std::map<std::string, std::shared_ptr<RivuCacheActivityLease>> leases;
  leases.swap(m_leases);
  for (const auto& [key, lease] : leases) {
    try {
      co_await lease->release();
    } catch (...) {
    }
  }
  m_sessions.clear();
  m_tails.clear();
  m_watches.clear();
}

}  // namespace trevix
