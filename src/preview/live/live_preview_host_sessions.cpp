// The host sessions of LivePreviewCoordinator: opening or reusing the session of a surface,
// closing and failing sessions, the sweep, and following the runtime's source revisions.

#include "base/async/launch.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_repository.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/live/live_preview_coordinator.h"
#include "preview/live/live_preview_primary.h"
#include "preview/primary/preview_runtime_service.h"

namespace trevix {

namespace {

// createSession accepts only these two adapter keys; a declared surface with another key makes the
// start fail.
bool isBrowserAdapterKey(const std::string& adapterKey) {
  return adapterKey == "web" || adapterKey == "flutterWeb";
}

}  // namespace

// Removes the session only while the map still holds this very object under its key. False means
// that another task already took it out or that a newer session has its place. The sweep closes or
// fails a session only on true, so two tasks do not tear down the same one.
bool LivePreviewCoordinator::unregister(const SessionPointer& session) {
  const auto found = m_sessions.find(session->key);
  if (found == m_sessions.end() || found->second != session) return false;
  m_sessions.erase(found);
  return true;
}

// One start runs per key at a time. The first caller stores its future in m_starting; later
// callers for the same surface await that future and get the same session or the same exception. A
// session enters m_sessions only after its start has succeeded.
QCoro::Task<LivePreviewCoordinator::SessionPointer> LivePreviewCoordinator::openOrReuseSession(
    RivuLivePreviewRequest request) {
  const auto self = shared_from_this();
  const std::string key = sessionKey(request);
  if (const auto running = m_starting.find(key); running != m_starting.end()) {
    // Copied before the first await, because the first caller may erase the record while the
    // progress report runs, which would leave the iterator dangling.
    const Future<SessionPointer> joined = running->second;
    co_await reportProgress(request.id, "waitingForApp");
    co_return co_await joined;
  }
  const Future<SessionPointer> starting = toFuture<SessionPointer>(reconcileSession(request));
  m_starting[key] = starting;
  SessionPointer session;
  std::exception_ptr failure;
  try {
    session = co_await starting;
  } catch (...) {
    failure = std::current_exception();
  }
  // The map may have changed during the await, so the record is looked up again and erased only if
  // it is still this start's. This happens before the rethrow, so a request that comes after a
  // failure begins a fresh start instead of joining the failed one.
  if (const auto record = m_starting.find(key);
      record != m_starting.end() && record->second == starting) {
    m_starting.erase(record);
  }
  if (failure) std::rethrow_exception(failure);
  // A start that ends after disposal must not register its session. It is closed here together
  // with its requests, and this caller gets an error.
  if (m_disposed) {
    co_await closeSession(session, true);
    throw PreviewStateError("Trevix Rivu closed while live Preview was starting.");
  }
  m_sessions[key] = session;
  co_return session;
}

// Returning false and throwing mean different things to reconcileSession: false replaces the
// session, while an exception leaves it registered and fails only the request. The relay is
// checked before the runtime is touched, so a dead relay costs no runtime opening here.
QCoro::Task<bool> LivePreviewCoordinator::canReuse(SessionPointer session,
                                                   RivuLivePreviewRequest request) {
  const auto self = shared_from_this();
  if (co_await session->connector->status(session->relay) != RivuPreviewRelayState::ready) {
    co_return false;
  }
  if (!co_await session->connector->isReachable(session->relay)) co_return false;
  // Failures from here on fail the request: the session itself still answered.
  const RivuFoundationProject project = co_await resolveProject(request);
  const RivuRepository repository = co_await resolveRepository(project);
  const std::optional<PreviewRuntimeSession> reused =
      co_await m_c.primary->openReusableDeclaredPrimaryPreview(project, repository,
                                                               startupReporter(request.id));
  // With no running preview of the current main revision, one is opened now. Neither returned
  // runtime is used further, because synchronizeSourceRevision reads the runtime's state from the
  // service.
  if (!reused) {
    co_await m_c.primary->openDeclaredPrimaryPreview(project, repository,
                                                     startupReporter(request.id));
  }
  // Must come before the probe: it points the gateway at the runtime's present address, and
  // otherwise the probe would test the previous upstream.
  co_await synchronizeSourceRevision(session);
  co_return co_await session->gateway->isUpstreamAvailable();
}

QCoro::Task<LivePreviewCoordinator::SessionPointer> LivePreviewCoordinator::reconcileSession(
    RivuLivePreviewRequest request) {
  const auto self = shared_from_this();
  co_await reportProgress(request.id, "checkingConnection");
  if (const auto found = m_sessions.find(sessionKey(request)); found != m_sessions.end()) {
    const SessionPointer session = found->second;
    if (co_await canReuse(session, request)) co_return session;
    // Taken out of the map before the awaits that follow, so later lookups do not find a session
    // that is being torn down. Its relay and gateway are told to stop before createSession starts
    // their replacements.
    unregister(session);
    co_await failSession(session, "connection-unavailable", "Reconnecting Preview to the Mac.");
  }
  co_return co_await createSession(request);
}

QCoro::Task<LivePreviewCoordinator::SessionPointer> LivePreviewCoordinator::createSession(
    RivuLivePreviewRequest request) {
  const auto self = shared_from_this();
  const RivuFoundationProject project = co_await resolveProject(request);
  const RivuRepository repository = co_await resolveRepository(project);
  co_await reportProgress(request.id, "preparingWorkspace");
  LivePreviewDeclaredSource source =
      co_await m_c.primary->resolveDeclaredPrimarySource(project, repository);
  // The project's declaration can differ from what the request names. If the request asks for
  // surface "a" and the project now declares "b", the start ends here, before a gateway or relay
  // exists.
  if (source.surface.id != request.surfaceId || !isBrowserAdapterKey(source.surface.adapterKey)) {
    throw PreviewStateError("The requested Preview no longer matches the project.");
  }
  co_return co_await connectSession(std::move(request), project, std::move(source));
}

// Each step needs the one before it: the relay needs the gateway's local address, the runtime is
// opened for the relay's public address, and only then does the gateway get its real upstream. The
// returned session is not registered and has no request ids yet; openOrReuseSession puts it in the
// map.
QCoro::Task<LivePreviewCoordinator::SessionPointer> LivePreviewCoordinator::connectSession(
    RivuLivePreviewRequest request, RivuFoundationProject project,
    LivePreviewDeclaredSource source) {
  const auto self = shared_from_this();
  // Capabilities are redeemed for this session's relay only; none exists until it started.
  const auto relayId = std::make_shared<std::string>();
  const std::shared_ptr<RivuLivePreviewGateway> previews = m_c.livePreviews;
  const RivuHostLaunchIdentity launch = identity();
  // The callback holds the previews gateway, a copy of the identity and the shared id, but not the
  // coordinator, so the gateway does not keep the coordinator alive. The id is read at each call,
  // which is how the value assigned after the relay's start reaches it.
  const auto gateway = IoLocalPreviewGateway::create(
      m_c.gateways, kPlaceholderUpstream,
      [previews, launch, relayId](std::string capability) -> QCoro::Task<bool> {
        return previews->redeemAccess(std::move(capability), launch, *relayId);
      });
  const std::string localUri = co_await gateway->start();
  const std::shared_ptr<PreviewRelayConnector> connector = m_c.connectors();
  // Stays empty until the relay has started, so the cleanup below stops only a relay that exists.
  std::optional<PreviewRelayHandle> relay;
  // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
  // awaited cleanup runs after the handler.
  std::exception_ptr failure;
  try {
    co_await reportProgress(request.id, "connectingRelay");
    relay = co_await connector->start(localUri);
    *relayId = relay->relayId;
    const PreviewRuntimeSession runtime = co_await m_c.primary->openPublicPrimaryPreview(
        project, source, relay->publicUrl, startupReporter(request.id));
    // The lines below dereference the handle, so this check must stay ahead of them.
    if (!runtime.isReadyWithHandle()) {
      throw PreviewStateError("The local Preview runtime did not become ready.");
    }
    gateway->updateUpstream(runtime.handle->localUri,
                            {.sourceRevision = runtime.handle->sourceRevision,
                             .ready = true,
                             .forwardHeartbeat = true,
                             .preservePublicHost = source.surface.adapterKey == "flutterWeb"});
    // Probes through the gateway after the upstream was replaced, so a runtime that has stopped
    // answering fails the start instead of producing a session.
    if (!co_await gateway->isUpstreamAvailable()) {
      throw PreviewStateError(
          "The local Preview runtime stopped responding before remote access became ready.");
    }
    auto session = std::make_shared<LivePreviewHostSession>(
        LivePreviewHostSession{.key = sessionKey(request),
                               .organizationId = request.organizationId,
                               .projectId = request.projectId,
                               .surfaceId = request.surfaceId,
                               .gateway = gateway,
                               .connector = connector,
                               .relay = *relay,
                               .sourceRevision = runtime.handle->sourceRevision,
                               .createdAt = m_c.clock->now(),
                               .requestIds = {},
                               .unhealthySweeps = 0,
                               .keepAlive = request.keepAlive.value_or(false)});
    co_return session;
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing of a failed start keeps running.
  if (relay) {
    // Errors of the cleanup are swallowed so that the caller sees the failure that ended the
    // start, and so that the gateway is closed even if stopping the relay throws.
    try {
      co_await connector->stop(*relay);
    } catch (...) {
    }
  }
  try {
    co_await gateway->close();
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

// Stops the relay first, so the public address goes before the gateway behind it. A failure in one
// step is logged and does not prevent the next. With `retire`, the attached requests are also
// stopped at the backend; failSession passes false because it has already reported them as failed.
// The session map is not touched, so callers unregister a registered session first.
QCoro::Task<void> LivePreviewCoordinator::closeSession(SessionPointer session, bool retire) {
  const auto self = shared_from_this();
  try {
    co_await session->connector->stop(session->relay);
  } catch (...) {
    if (m_c.log) m_c.log->couldNot("stop live Preview relay " + session->key, std::current_exception());
  }
  try {
    co_await session->gateway->close();
  } catch (...) {
    if (m_c.log) {
      m_c.log->couldNot("close live Preview gateway " + session->key, std::current_exception());
    }
  }
  if (!retire) co_return;
  // Other tasks can change the session's ids during each await. The loop therefore runs over a
  // copy, and the check below skips ids that were removed meanwhile.
  const std::set<std::string> ids = session->requestIds;
  for (const std::string& id : ids) {
    if (!session->requestIds.contains(id)) continue;
    try {
      co_await m_c.livePreviews->stop(id, identity());
    } catch (...) {
      if (m_c.log) m_c.log->couldNot("retire live Preview " + id, std::current_exception());
    }
  }
}

// Reports the failure to each request still attached, then closes the relay and gateway. A report
// that throws is logged, so the remaining requests are still told and the session is still closed.
// Callers unregister the session beforehand.
QCoro::Task<void> LivePreviewCoordinator::failSession(SessionPointer session, std::string code,
                                                      std::string message) {
  const auto self = shared_from_this();
  const std::set<std::string> ids = session->requestIds;
  for (const std::string& id : ids) {
    if (!session->requestIds.contains(id)) continue;
    try {
      co_await m_c.livePreviews->reportFailure(text::trim(code), text::trim(message), identity(),
                                               id);
    } catch (...) {
      if (m_c.log) m_c.log->couldNot("fail live Preview " + id, std::current_exception());
    }
  }
  co_await closeSession(std::move(session), false);
}

QCoro::Task<bool> LivePreviewCoordinator::isRuntimeHealthy(SessionPointer session) {
  const auto self = shared_from_this();
  const std::optional<PreviewRuntimeSession> runtime =
      m_c.primary->runtime()->sessionFor(session->organizationId, session->projectId,
                                         session->surfaceId);
  // A runtime that is busy restarting or reloading does not answer, and is not at fault.
  if (runtime && runtime->isBusy()) co_return true;
  co_return co_await session->gateway->isUpstreamAvailable();
}

// Returns at once after disposal or while another sweep runs. Sessions with a stopped relay or a
// silent runtime are failed inside the loop; idle and old ones are gathered and closed after it.
// The sweep count rises only at the end, also when disposal broke the loop.
QCoro::Task<void> LivePreviewCoordinator::expireIdleSessions() {
  const auto self = shared_from_this();
  if (m_disposed || m_sweeping) co_return;
  m_sweeping = true;
  start();
  if (!m_feedConnected) scheduleObserverRetry();
  const Instant now = m_c.clock->now();
  std::vector<SessionPointer> expired;
  // The awaits below let other tasks add or erase entries, which could invalidate an iterator into
  // m_sessions. The copy also keeps each session alive, but may hold some that were unregistered
  // meanwhile, hence the unregister checks before closing.
  const auto sessions = m_sessions;
  for (const auto& [key, session] : sessions) {
    if (m_disposed) break;
    if (co_await session->connector->status(session->relay) != RivuPreviewRelayState::ready) {
      if (unregister(session)) {
        co_await failSession(session, "relay-stopped", "The Preview connection stopped unexpectedly.");
      }
      continue;
    }
    // Only misses in a row count, and one answer resets them. Miss, answer, miss gives 1, 0, 1 and
    // the session stays; miss, miss gives 2 and it fails, so a single slow answer does not end a
    // session.
    session->unhealthySweeps = co_await isRuntimeHealthy(session) ? 0 : session->unhealthySweeps + 1;
    if (session->unhealthySweeps >= 2) {
      if (unregister(session)) {
        co_await failSession(session, "runtime-unavailable",
                             "The project development server stopped responding.");
      }
      continue;
    }
    // Exempts the session from the idle and age limits only; the relay and runtime checks above
    // still apply to it.
    if (session->keepAlive) continue;
    // A session that was never requested counts from its creation. With the last request at 600 s
    // and none active, it stays at 1499 s (899 s idle) and expires at 1500 s. An active request
    // holds off the idle limit but not the lifetime of 28800 s.
    const Instant lastUse = session->gateway->lastRequestAt().value_or(session->createdAt);
    const bool idle = session->gateway->activeRequestCount() == 0 && now - lastUse >= kIdleLimit;
    if (now - session->createdAt >= kSessionLifetime || idle) expired.push_back(session);
  }
  for (const SessionPointer& session : expired) {
    // Closing one session awaits, so a later one in the list may already have been taken out by
    // another task; it is then left to that task.
    if (unregister(session)) co_await closeSession(session, true);
  }
  m_sweeping = false;
  ++m_completedSweeps;
}

// Safe to call repeatedly: the stored listener id marks that the listener exists. If the primary
// or its runtime service is absent, nothing is stored and a later call tries again. The listener
// captures a weak pointer, so the runtime service does not keep the coordinator alive.
void LivePreviewCoordinator::ensureRuntimeObservation() {
  if (m_disposed || m_runtimeListener || !m_c.primary || !m_c.primary->runtime()) return;
  const std::weak_ptr<LivePreviewCoordinator> weak = weak_from_this();
  m_runtimeListener = m_c.primary->runtime()->addListener([weak] {
    launch(
        [weak] {
          if (const auto self = WeakGuard<LivePreviewCoordinator>(weak).lock()) {
            return self->synchronizeActiveRuntimes();
          }
          return endedTask();
        },
        "synchronize live Preview runtimes");
  });
}

QCoro::Task<void> LivePreviewCoordinator::synchronizeActiveRuntimes() {
  const auto self = shared_from_this();
  ensureRuntimeObservation();
  if (m_disposed) co_return;
  // Passes never overlap; notifications during one collapse into one more pass.
  if (m_synchronizing) {
    m_synchronizeAgain = true;
    co_return;
  }
  m_synchronizing = true;
  do {
    // Cleared before the pass begins, so a notification that arrives during it sets the flag
    // again. Five notifications during one pass lead to one further pass, which sees the newest
    // state.
    m_synchronizeAgain = false;
    const auto sessions = m_sessions;
    for (const auto& [key, session] : sessions) {
      // Caught for each session, so one failure neither skips the others nor leaves
      // m_synchronizing set, which would turn later passes away.
      try {
        co_await synchronizeSourceRevision(session);
      } catch (...) {
        if (m_c.log) m_c.log->couldNot("synchronize live Preview " + key, std::current_exception());
      }
    }
  } while (m_synchronizeAgain && !m_disposed);
  m_synchronizing = false;
}

// Updates the gateway first, even when the runtime is not ready, so that it learns of a stop or
// restart as well. Only a ready runtime then advances the session's revision and is reported to
// the backend, once for each request whose last reported revision differs.
QCoro::Task<void> LivePreviewCoordinator::synchronizeSourceRevision(SessionPointer session) {
  const auto self = shared_from_this();
  const std::optional<PreviewRuntimeSession> runtime =
      m_c.primary->runtime()->sessionFor(session->organizationId, session->projectId,
                                         session->surfaceId);
  const bool ready = runtime && runtime->isReadyWithHandle();
  // A runtime can have a handle without being ready. Its address is then kept while the update
  // says it is not ready and carries no revision; the placeholder is used only without a handle.
  const std::string upstream =
      runtime && runtime->handle ? runtime->handle->localUri : std::string(kPlaceholderUpstream);
  LocalPreviewUpstreamUpdate update{
      .sourceRevision =
          ready ? std::optional<std::string>(runtime->handle->sourceRevision) : std::nullopt,
      .ready = ready,
      .forwardHeartbeat = true,
      .preservePublicHost = runtime && runtime->context.surface.adapterKey == "flutterWeb"};
  session->gateway->updateUpstream(upstream, update);
  if (!ready) co_return;
  // Read before the session's revision is overwritten: it is the starting value for requests that
  // have no reported revision yet.
  const std::string previous = session->sourceRevision;
  const std::string revision = runtime->handle->sourceRevision;
  session->sourceRevision = revision;
  const std::set<std::string> ids = session->requestIds;
  for (const std::string& id : ids) {
    // Each report awaits, so the registration is checked again before every request. Once the
    // session is closed or replaced, its relay address must no longer be announced as ready.
    const auto registered = m_sessions.find(session->key);
    if (m_disposed || registered == m_sessions.end() || registered->second != session) break;
    if (!session->requestIds.contains(id)) continue;
    // Inserts the previous revision only if the id has no entry. Going from "r1" to "r2", a new id
    // gets "r1", differs from "r2" and is reported.
    const std::string reported = m_reportedRevisions.try_emplace(id, previous).first->second;
    if (reported == revision) continue;
    try {
      RivuLivePreviewReady again{.publicUrl = session->relay.publicUrl,
                                 .relaySessionId = session->relay.relayId,
                                 .requestId = id,
                                 .sourceRevision = revision};
      co_await m_c.livePreviews->reportReady(identity(), std::move(again));
      // Recorded only after the report succeeded. After a failure the entry still holds the old
      // revision, so the next pass tries again although the session already has the new one.
      m_reportedRevisions[id] = revision;
    } catch (...) {
      if (m_c.log) m_c.log->couldNot("advance live Preview " + id, std::current_exception());
    }
  }
}

}  // namespace trevix
