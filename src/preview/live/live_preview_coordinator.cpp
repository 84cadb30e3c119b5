/*
 * Serves the live preview requests that a feed shows for this host session. Each snapshot is
 * compared with the one before: requests that vanished are retired, and the others start, stop or
 * retire an operation according to their state. Requests with the same organization, project and
 * surface share one session, which is closed when its last request leaves. A generation number
 * shuts out callbacks of replaced subscriptions, and a set of request ids in work keeps operations
 * on one request from overlapping. After dispose, feed callbacks and retries do nothing.
 */
#include "preview/live/live_preview_coordinator.h"

#include "base/async/launch.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_repository.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/live/live_preview_primary.h"
#include "preview/primary/preview_runtime_service.h"

#include <algorithm>

namespace trevix {

namespace {

bool isBrowserSurface(const RivuPreviewSurface& surface) {
  return surface.adapterKey == "web" || surface.adapterKey == "flutterWeb";
}

// Runs of white space become one space, the ends trimmed.
std::string oneLine(std::string_view message) {
  std::string line;
  // The space is only remembered here and written before the next visible character, so a run
  // yields one space and leading or trailing runs yield none: " a \n b " becomes "a b".
  bool space = false;
  for (const char c : message) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !line.empty()) line += ' ';
    space = false;
    line += c;
  }
  return text::trim(line);
}

}  // namespace

std::shared_ptr<LivePreviewCoordinator> LivePreviewCoordinator::create(
    Collaborators collaborators) {
  return std::shared_ptr<LivePreviewCoordinator>(
      new LivePreviewCoordinator(std::move(collaborators)));
}

LivePreviewCoordinator::LivePreviewCoordinator(Collaborators collaborators)
    : m_c(std::move(collaborators)) {}

LivePreviewCoordinator::~LivePreviewCoordinator() {
  // After dispose the listener is already reset, so this removes it only when the coordinator goes
  // away without having been disposed.
  if (m_runtimeListener && m_c.primary && m_c.primary->runtime()) {
    m_c.primary->runtime()->removeListener(*m_runtimeListener);
  }
}

std::string LivePreviewCoordinator::sessionKey(const RivuLivePreviewRequest& request) {
  // The surface is part of the key, so a request needs its surface id before it can find its
  // session. Organization "o1", project "p1" and surface "web" give "o1/p1/web".
  return request.organizationId + "/" + request.projectId + "/" + request.surfaceId;
}

std::vector<std::shared_ptr<const LivePreviewHostSession>> LivePreviewCoordinator::sessions()
    const {
  std::vector<std::shared_ptr<const LivePreviewHostSession>> all;
  // The pointers are copied, so the caller's list stays valid when sessions are later added or
  // removed.
  for (const auto& [key, session] : m_sessions) all.push_back(session);
  return all;
}

std::string LivePreviewCoordinator::userFacingFailure(const std::exception_ptr& error) {
  std::string message = "Preview could not connect to the Mac. Try again.";
  try {
    // Rethrowing is how the stored exception's type is found. The pointer must not be null;
    // startRequest calls this only after a failure was caught. An exception that no handler turns
    // into text leaves the general message in place.
    std::rethrow_exception(error);
  } catch (const RuntimeAdapterException& failure) {
    if (failure.code() == "flutter_web_compile_failed") {
      message =
          "The app could not compile for Preview. The compiler details and source revision are "
          "saved in the Mac’s Preview log.";
    } else if (failure.code() == "flutter_web_process_exited") {
      message = "The app stopped while starting Preview. Try again to restart it.";
    } else {
      message = failure.message();
    }
  } catch (const Error& failure) {
    // State errors carry a sentence for the user; anything else (network, protocol) does not.
    if (failure.code() == "invalid_state") message = failure.message();
  } catch (...) {
  }
  message = oneLine(message);
  // The limit counts UTF-16 units and includes the three dots: with a limit of 100, a message of
  // 120 units keeps at most 97 and then gets "...".
  if (text::utf16Length(message) > kMaximumFailureLength) {
    message = text::utf16Prefix(message, kMaximumFailureLength - 3) + "...";
  }
  return message;
}

// The feed -------------------------------------------------------------------------------------

void LivePreviewCoordinator::start() {
  ensureRuntimeObservation();
  if (m_disposed) return;
  // The retry timer calls start again, so the subscription and the sweep timer are each created
  // only when absent. A lost feed clears the subscription but leaves the sweep running.
  if (!m_subscription) subscribe();
  if (!m_sweepTimer) {
    // The timer holds only a weak pointer, as a strong one would form a cycle with the timer that
    // this object owns.
    const std::weak_ptr<LivePreviewCoordinator> weak = weak_from_this();
    m_sweepTimer = m_c.clock->periodic(kSweepInterval, [weak] {
      launch(
          [weak] {
            if (const auto self = WeakGuard<LivePreviewCoordinator>(weak).lock()) {
              return self->expireIdleSessions();
            }
            return endedTask();
          },
          "sweep live Previews");
    });
  }
}

void LivePreviewCoordinator::subscribe() {
  // Every subscription gets its own number, which its callbacks carry. If one started as 3, the
  // retry raises the counter to 4 and the new subscription to 5, so a late callback with 3 is
  // ignored.
  const std::uint64_t generation = ++m_generation;
  m_feedConnected = false;
  const WeakGuard<LivePreviewCoordinator> guard(weak_from_this());
  m_subscription = m_c.livePreviews->observeRequests(identity().hostId(), identity().sessionId())
                       .listen(
                           [guard, generation](const std::vector<RivuLivePreviewRequest>& snapshot) {
                             if (const auto self = guard.lock()) self->onSnapshot(generation, snapshot);
                           },
                           [guard, generation](std::exception_ptr error) {
                             if (const auto self = guard.lock()) self->onFeedEnded(generation, error);
                           },
                           [guard, generation] {
                             // A feed that ends without an error is retried just like a failed
                             // one; the null error only means that nothing is logged.
                             if (const auto self = guard.lock()) self->onFeedEnded(generation, nullptr);
                           });
}

void LivePreviewCoordinator::onSnapshot(std::uint64_t generation,
                                        const std::vector<RivuLivePreviewRequest>& snapshot) {
  if (m_disposed || generation != m_generation) return;
  // Only the first snapshot of each subscription gets here, so the runtimes are synchronized once
  // per connection, not with every change.
  if (!m_feedConnected) {
    m_feedConnected = true;
    if (m_c.log) m_c.log->write("Trevix Rivu live Preview request observer connected.");
    const std::weak_ptr<LivePreviewCoordinator> weak = weak_from_this();
    launch(
        [weak] {
          if (const auto self = WeakGuard<LivePreviewCoordinator>(weak).lock()) {
            return self->synchronizeActiveRuntimes();
          }
          return endedTask();
        },
        "synchronize live Preview runtimes");
  }
  synchronize(snapshot);
}

void LivePreviewCoordinator::onFeedEnded(std::uint64_t generation, std::exception_ptr error) {
  if (m_disposed || generation != m_generation) return;
  m_feedConnected = false;
  if (error && m_c.log) m_c.log->couldNot("observe live Preview requests", error);
  scheduleObserverRetry();
}

void LivePreviewCoordinator::scheduleObserverRetry() {
  if (m_disposed) return;
  // Raised before the cancel, so that a callback still arriving from the old subscription no
  // longer matches and cannot schedule a second retry.
  ++m_generation;
  if (m_subscription) m_subscription->cancel();
  m_subscription.reset();
  m_feedConnected = false;
  const std::weak_ptr<LivePreviewCoordinator> weak = weak_from_this();
  // The subscription was reset above, which is what makes start subscribe again after the pause.
  m_retryTimer = m_c.clock->singleShot(kObserverRetry, [weak] {
    if (const auto self = WeakGuard<LivePreviewCoordinator>(weak).lock()) self->start();
  });
}

void LivePreviewCoordinator::synchronize(const std::vector<RivuLivePreviewRequest>& snapshot) {
  if (m_disposed) return;
  std::set<std::string> observed;
  for (const RivuLivePreviewRequest& request : snapshot) observed.insert(request.id);
  std::set<std::string> previous;
  // The ids of the last snapshot survive a reconnect, so requests that vanished while the feed was
  // down are still noticed. Before the first snapshot, the ids held by existing sessions stand in
  // for them.
  if (m_lastObservedIds) {
    previous = *m_lastObservedIds;
  } else {
    for (const auto& [key, session] : m_sessions) {
      previous.insert(session->requestIds.begin(), session->requestIds.end());
    }
  }
  m_lastObservedIds = observed;
  // Rebuilt each time, so that feedShowsReady judges by the newest snapshot alone.
  m_observed.clear();
  for (const RivuLivePreviewRequest& request : snapshot) m_observed.emplace(request.id, request);
  // A request that came back is not retired.
  for (const std::string& id : observed) m_removedPending.erase(id);
  // With {a, b} before and {b, c} now, a is marked for removal, while b and c are handled as
  // current requests below.
  for (const std::string& id : previous) {
    if (!observed.contains(id)) m_removedPending.insert(id);
  }
  // Removals go first, so that sessions left without requests are dealt with before this
  // snapshot's operations are launched.
  retireRemovedRequests();
  for (const RivuLivePreviewRequest& request : snapshot) synchronizeRequest(request);
}

void LivePreviewCoordinator::synchronizeRequest(const RivuLivePreviewRequest& request) {
  // Here the flag is only ever switched on: a later request without it does not take it from a
  // session that others share.
  if (request.keepAlive.value_or(false)) {
    if (const auto found = m_sessions.find(sessionKey(request)); found != m_sessions.end()) {
      found->second->keepAlive = true;
    }
  }
  using State = RivuLivePreviewRequestState;
  // Claimed and starting requests are started too, so one left in these states without a running
  // operation is picked up again; one already in work is turned away by launchOperation. A ready
  // request needs no operation.
  switch (request.state) {
    case State::pending:
    case State::claimed:
    case State::starting:
      launchOperation(Operation::start, request);
      break;
    case State::stopping:
      launchOperation(Operation::stop, request);
      break;
    case State::failed:
    case State::stopped:
    case State::expired:
      launchOperation(Operation::retire, request);
      break;
    case State::ready:
      break;
  }
}

void LivePreviewCoordinator::launchOperation(Operation operation, RivuLivePreviewRequest request) {
  // At most one operation per request at a time.
  if (!m_inWork.insert(request.id).second) return;
  const std::weak_ptr<LivePreviewCoordinator> weak = weak_from_this();
  launch(
      [weak, operation, request] {
        if (const auto self = weak.lock()) return self->runOperation(operation, request);
        return endedTask();
      },
      "serve live Preview " + request.id);
}

QCoro::Task<void> LivePreviewCoordinator::runOperation(Operation operation,
                                                       RivuLivePreviewRequest request) {
  // Keeps the coordinator alive across the suspensions below. The other coroutines in this file
  // hold themselves the same way.
  const auto self = shared_from_this();
  try {
    if (operation == Operation::start) {
      co_await startRequest(request);
    } else {
      // Only a requested stop is confirmed to the server; retiring a request that already ended is
      // not.
      co_await stopRequest(request, operation == Operation::stop);
    }
  } catch (...) {
    if (m_c.log) m_c.log->couldNot("serve live Preview " + request.id, std::current_exception());
  }
  // Reached after failures too, since everything thrown is caught above. An id left in the set
  // would block every later operation on that request.
  m_inWork.erase(request.id);
  // A removal that was held back while this request was in work can now be carried out.
  retireRemovedRequests();
}

void LivePreviewCoordinator::retireRemovedRequests() {
  if (m_disposed || m_removedPending.empty()) return;
  std::set<std::string> protectedIds;
  // Iterates over a copy, so that sessions leaving m_sessions during the loop cannot invalidate
  // it.
  const auto sessions = m_sessions;
  for (const auto& [key, session] : sessions) {
    // While a session with this key is starting, its removed requests stay attached and pending,
    // and a later pass retires them.
    if (m_starting.contains(key)) {
      for (const std::string& id : session->requestIds) {
        if (m_removedPending.contains(id)) protectedIds.insert(id);
      }
      continue;
    }
    std::vector<std::string> leaving;
    for (const std::string& id : session->requestIds) {
      // A request in work is left to its operation, whose end runs this pass again.
      if (m_removedPending.contains(id) && !m_inWork.contains(id)) leaving.push_back(id);
    }
    if (leaving.empty()) continue;
    for (const std::string& id : leaving) session->requestIds.erase(id);
    // The session is closed only if unregister returns true. The task holds the session strongly,
    // so it lives until the close ends even when nothing else refers to it.
    if (session->requestIds.empty() && unregister(session)) {
      const std::weak_ptr<LivePreviewCoordinator> weak = weak_from_this();
      launch(
          [weak, session] {
            if (const auto self = weak.lock()) return self->closeSession(session, false);
            return endedTask();
          },
          "close live Preview " + key);
    }
  }
  // Ids in work or protected stay pending; the rest are done, including those no session holds.
  // With a in work and b unknown to the sessions, b is dropped and a waits.
  for (auto it = m_removedPending.begin(); it != m_removedPending.end();) {
    if (!m_inWork.contains(*it) && !protectedIds.contains(*it)) {
      it = m_removedPending.erase(it);
    } else {
      ++it;
    }
  }
}

// Requests -------------------------------------------------------------------------------------

QCoro::Task<void> LivePreviewCoordinator::reportProgress(std::string requestId, std::string phase) {
  const auto self = shared_from_this();
  // Progress is informative only, so a failed report is logged and does not end the start that
  // awaits it.
  try {
    co_await m_c.livePreviews->reportProgress(identity(), phase, requestId);
  } catch (...) {
    if (m_c.log) {
      m_c.log->write("Trevix Rivu could not report Preview progress: " +
                     DebugLog::errorText(std::current_exception()));
    }
  }
}

// The feed can show the server's "ready" before the report's answer arrives, and that answer can
// then be lost (a time-out, a dropped connection). A request that the feed already shows ready as
// reported is served, not failed.
QCoro::Task<void> LivePreviewCoordinator::reportReady(RivuLivePreviewReady ready) {
  const auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_await m_c.livePreviews->reportReady(identity(), ready);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Without that evidence in the feed the error goes on to startRequest, which then gives up the
  // session and reports the failure.
  if (!feedShowsReady(ready)) std::rethrow_exception(failure);
  if (m_c.log) m_c.log->couldNot("confirm live Preview ready " + ready.requestId, failure);
}

bool LivePreviewCoordinator::feedShowsReady(const RivuLivePreviewReady& ready) const {
  const auto found = m_observed.find(ready.requestId);
  if (found == m_observed.end()) return false;
  const RivuLivePreviewRequest& request = found->second;
  // All five values must match. A request shown ready by another host session, or with an earlier
  // relay or revision, does not prove that this report arrived.
  return request.state == RivuLivePreviewRequestState::ready &&
         request.hostSessionId == identity().sessionId() &&
         request.relaySessionId == ready.relaySessionId && request.publicUrl == ready.publicUrl &&
         request.sourceRevision == ready.sourceRevision;
}

PreviewStartupReporter LivePreviewCoordinator::startupReporter(std::string requestId) {
  const std::weak_ptr<LivePreviewCoordinator> weak = weak_from_this();
  return [weak, requestId](RivuPreviewStartupPhase phase) -> QCoro::Task<void> {
    // Ready is left out because startRequest reports it itself through reportReady, with the
    // address and relay that a mere phase lacks.
    if (phase == RivuPreviewStartupPhase::ready) return endedTask();
    if (const auto self = weak.lock()) {
      return self->reportProgress(requestId, std::string(enumName(phase)));
    }
    return endedTask();
  };
}

QCoro::Task<RivuFoundationProject> LivePreviewCoordinator::resolveProject(
    RivuLivePreviewRequest request) {
  const auto self = shared_from_this();
  // Takes only the first list the stream delivers, so a project that appears later is not waited
  // for. An empty archive time counts as not archived.
  const std::vector<RivuFoundationProject> projects =
      co_await m_c.foundation->observeProjects(request.organizationId).first();
  for (const RivuFoundationProject& project : projects) {
    if (project.id == request.projectId &&
        (!project.archivedAtIso8601 || project.archivedAtIso8601->empty())) {
      co_return project;
    }
  }
  throw PreviewStateError("The requested project is unavailable.");
}

QCoro::Task<RivuRepository> LivePreviewCoordinator::resolveRepository(
    RivuFoundationProject project) {
  const auto self = shared_from_this();
  const std::vector<RivuRepository> repositories =
      co_await m_c.foundation->observeRepositories(project.organizationId).first();
  for (const RivuRepository& repository : repositories) {
    if (repository.id == project.repositoryId) co_return repository;
  }
  throw PreviewStateError("The requested repository is unavailable on this Mac.");
}

QCoro::Task<RivuLivePreviewRequest> LivePreviewCoordinator::discoverSurface(
    RivuLivePreviewRequest request) {
  const auto self = shared_from_this();
  co_await reportProgress(request.id, "preparingWorkspace");
  const RivuFoundationProject project = co_await resolveProject(request);
  const RivuRepository repository = co_await resolveRepository(project);
  // Checked before resolving the source. startRequest passes this exception's code on, so the
  // server receives "preview_surface_missing" rather than the general start failure.
  if (co_await m_c.primary->primaryPreviewUndeclared(project, repository)) {
    throw RuntimeAdapterException("preview_surface_missing",
                                  "The project does not declare a browser Preview.");
  }
  const LivePreviewDeclaredSource source =
      co_await m_c.primary->resolveDeclaredPrimarySource(project, repository);
  if (!isBrowserSurface(source.surface)) {
    throw PreviewStateError("The project does not declare a browser Preview.");
  }
  // The returned request replaces the claimed one in startRequest and supplies the surface id that
  // the session key needs.
  co_return co_await m_c.livePreviews->reportSurfaceDiscovered(identity(), request.id,
                                                               source.surface.id);
}

QCoro::Task<void> LivePreviewCoordinator::startRequest(RivuLivePreviewRequest request) {
  const auto self = shared_from_this();
  if (m_disposed) co_return;
  SessionPointer session;
  std::exception_ptr failure;
  try {
    RivuLivePreviewRequest claimed = co_await m_c.livePreviews->claim(identity(), request.id);
    // Must come before the session is looked up, because the surface id is part of the session
    // key.
    if (claimed.surfaceId.empty()) claimed = co_await discoverSurface(claimed);
    session = co_await openOrReuseSession(claimed);
    // Added before the report is awaited, so that the session does not look unused and get closed
    // if its other requests leave in the meantime.
    session->requestIds.insert(claimed.id);
    RivuLivePreviewReady ready{.publicUrl = session->relay.publicUrl,
                               .relaySessionId = session->relay.relayId,
                               .requestId = claimed.id,
                               .sourceRevision = session->sourceRevision};
    co_await reportReady(std::move(ready));
    // Recorded only once the report succeeded or the feed confirmed it; a failed report jumps past
    // this line.
    m_reportedRevisions[claimed.id] = session->sourceRevision;
  } catch (...) {
    // Stored rather than handled here, because C++ does not allow co_await inside a catch handler
    // and the clean-up below must await.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Set only when the failure came after the session was opened. A session that still serves other
  // requests stays open.
  if (session) {
    session->requestIds.erase(request.id);
    if (session->requestIds.empty() && unregister(session)) co_await closeSession(session, false);
  }
  if (m_c.log) m_c.log->couldNot("start live Preview " + request.id, failure);
  // Adapter failures replace this with their own code; all others are reported under the general
  // one.
  std::string code = "host-start-failed";
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimeAdapterException& adapterFailure) {
    code = adapterFailure.code();
  } catch (...) {
  }
  try {
    co_await m_c.livePreviews->reportFailure(code, userFacingFailure(failure), identity(),
                                             request.id);
  } catch (...) {
    if (m_c.log) m_c.log->couldNot("report live Preview failure", std::current_exception());
  }
}

QCoro::Task<void> LivePreviewCoordinator::stopRequest(RivuLivePreviewRequest request,
                                                      bool confirm) {
  const auto self = shared_from_this();
  if (const auto found = m_sessions.find(sessionKey(request)); found != m_sessions.end()) {
    // The copy keeps the session alive after unregister, when the map may no longer hold it.
    const SessionPointer session = found->second;
    session->requestIds.erase(request.id);
    if (session->requestIds.empty() && unregister(session)) co_await closeSession(session, false);
  }
  // The confirmation follows any close awaited above and is sent even when no session was found,
  // so that a stopping request can still finish.
  if (!confirm) co_return;
  try {
    co_await m_c.livePreviews->stop(request.id, identity());
  } catch (...) {
    if (m_c.log) m_c.log->couldNot("confirm live Preview stop", std::current_exception());
  }
}

QCoro::Task<void> LivePreviewCoordinator::dispose() {
  const auto self = shared_from_this();
  if (m_disposed) co_return;
  // Set before the first suspension, so a second call returns at once and callbacks that run
  // during the closes below see the coordinator as disposed.
  m_disposed = true;
  ++m_generation;
  m_retryTimer.reset();
  m_sweepTimer.reset();
  if (m_runtimeListener && m_c.primary->runtime()) {
    m_c.primary->runtime()->removeListener(*m_runtimeListener);
  }
  // Reset so that the destructor does not remove the listener again.
  m_runtimeListener.reset();
  if (m_subscription) m_subscription->cancel();
  m_subscription.reset();
  // The map is emptied before the first await, so code that runs between the closes finds no
  // sessions and cannot disturb the loop. The sessions are closed one after another.
  const auto sessions = std::exchange(m_sessions, {});
  for (const auto& [key, session] : sessions) co_await closeSession(session, true);
  // Starts still under way are awaited last, so that dispose does not end before them. Their
  // errors are dropped, as only their end matters here.
  const auto starts = std::exchange(m_starting, {});
  for (const auto& [key, start] : starts) {
    try {
      co_await start;
    } catch (...) {
    }
  }
}

}  // namespace trevix
