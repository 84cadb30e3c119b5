/*
 * Starts, reuses, moves and stops the previews a project declares for its main checkout. Opening
 * resolves the declared source, publishes changed surfaces, builds a request, starts the runtime
 * with it and then configures the presentation, while phases go to the caller and to the startup
 * window if one is shown. The reuse path looks for one running session that still matches the
 * declaration. Advancing managed main moves running sessions to a new revision, or starts one
 * without a window. The coroutine methods hold a shared pointer to the coordinator across their
 * suspensions, so it must be owned by one, as create arranges.
 */
#include "preview/primary/foundation_primary_preview_coordinator.h"

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/preview/rivu_preview_surface_gateway.h"
#include "models/rivu_live_preview_request.h"
#include "models/rivu_repository.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/paths/rivu_path_safety.h"
#include "preview/adapters/runtime_adapter.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/primary/preview_runtime_service.h"
#include "preview/primary/runtime_adapter_registry.h"
#include "preview/windows/preview_startup_window_bridge.h"
#include "shell/preview_entry/preview_instance_identity.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

namespace trevix {

namespace {

namespace fs = std::filesystem;
using State = PreviewRuntimeSessionState;

// The fallback size is used for the startup window and the presentation only. The runtime request
// leaves out a size the surface does not prefer.
constexpr std::int64_t kFallbackViewportWidth = 1280;
constexpr std::int64_t kFallbackViewportHeight = 720;

// What decides whether a published surface must be published again, in a fixed key order.
Value surfaceComparisonMap(const RivuPreviewSurface& surface) {
  Value map = Value::object();
  map["name"] = surface.name;
  map["adapterKey"] = surface.adapterKey;
  // An absent root path equals "." here, and below an absent configuration equals an empty object.
  // These are the defaults the upsert writes; if they differed, a surface that relies on them
  // would look changed each time and be published again.
  map["rootPath"] = surface.rootPath.value_or(".");
  map["entrypoint"] = nullableText(surface.entrypoint);
  map["presentation"] = nullableText(surface.presentation);
  map["preferredViewportWidth"] =
      surface.preferredViewportWidth ? Value(*surface.preferredViewportWidth) : Value(nullptr);
  map["preferredViewportHeight"] =
      surface.preferredViewportHeight ? Value(*surface.preferredViewportHeight) : Value(nullptr);
  map["configuration"] = surface.configuration ? *surface.configuration : Value::object();
  map["environmentVariableKeys"] = surface.environmentVariableKeys;
  return map;
}

bool sessionRunsRevision(const PreviewRuntimeSession& session, const std::string& revision) {
  // The ready check comes first because the handle is dereferenced after it. Both the handle and
  // the stored instance must name the revision, so a session where only one of them has moved does
  // not count.
  return session.isReadyWithHandle() && session.handle->sourceRevision == revision &&
         session.context.instance.sourceRevision == revision;
}

// What the startup window shows of a failure: the sentence of an error the system raised.
std::string readableFailure(const std::exception_ptr& failure) {
  // Rethrowing is how the stored exception's type is found. The two named types supply their own
  // message; anything else is put into words by describeException.
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimeAdapterException& error) {
    return error.message();
  } catch (const PreviewStateError& error) {
    return error.message();
  } catch (...) {
    return describeException(failure);
  }
}

// A phase to the caller first, then to the startup window when one is shown.
QCoro::Task<void> reportPhase(PreviewStartupReporter caller,
                              std::shared_ptr<const PreviewStartupWindowBridge> window,
                              std::string windowKey, RivuPreviewStartupPhase phase) {
  // The parameters are taken by value because the task can be suspended after the caller's own
  // variables are gone. If the caller's reporter throws, the window is not updated and the
  // exception leaves through this task.
  if (caller) co_await caller(phase);
  if (window) co_await window->update(std::move(windowKey), phase);
}

// The time a session already marked ready gets to show it again before it is reused. If that wait
// throws, the session is stopped and the reuse yields nothing.
constexpr Duration kReuseReadinessTimeout = std::chrono::seconds(2);

// Whether a running session serves a request as it stands (the instance, its handle, the
// surface and the folders).
bool sessionServes(const PreviewRuntimeSession& session,
                   const PreviewRuntimeStartRequest& request) {
  // This line must stay first: the comparisons below dereference the handle.
  if (!session.isReadyWithHandle() || session.key != request.key()) return false;
  const RivuPreviewInstance& running = session.context.instance;
  const RivuPreviewInstance& wanted = request.context.instance;
  const RivuPreviewSurface& current = session.context.surface;
  const RivuPreviewSurface& declared = request.context.surface;
  // The revision is checked on the running instance and on its handle, so a session whose two
  // records disagree is not reused. The instance's creation time and viewport are not compared
  // here.
  return running.id == wanted.id && running.organizationId == wanted.organizationId &&
         running.projectId == wanted.projectId && running.surfaceId == wanted.surfaceId &&
         running.hostId == wanted.hostId && running.sourceRevision == wanted.sourceRevision &&
         session.handle->instanceId == wanted.id &&
         session.handle->sourceRevision == wanted.sourceRevision &&
         current.organizationId == declared.organizationId &&
         current.projectId == declared.projectId && current.repositoryId == declared.repositoryId &&
         previewSurfacesMatch(current, declared) &&
         previewContextsMatch(session.context, request.context);
}

QCoro::Task<void> stopQuietly(std::shared_ptr<PreviewRuntimeService> runtime, std::string key) {
  // Stopping is only clean-up on the reuse path, so a failed stop is swallowed and the attempt
  // still ends with its ordinary empty result.
  try {
    co_await runtime->stop(std::move(key));
  } catch (...) {
  }
}

PreviewStateError unacknowledgedMainError() {
  return PreviewStateError("The project preview did not acknowledge managed main.");
}

}  // namespace

std::shared_ptr<FoundationPrimaryPreviewCoordinator> FoundationPrimaryPreviewCoordinator::create(
    Collaborators collaborators, RuntimeAdapterRegistry registry) {
  // The runtime is made first because the next statement moves the collaborators away, and the
  // clock is read from them here.
  auto runtime = PreviewRuntimeService::create(*collaborators.clock, std::move(registry));
  return std::shared_ptr<FoundationPrimaryPreviewCoordinator>(
      new FoundationPrimaryPreviewCoordinator(std::move(collaborators), std::move(runtime)));
}

FoundationPrimaryPreviewCoordinator::FoundationPrimaryPreviewCoordinator(
    Collaborators collaborators, std::shared_ptr<PreviewRuntimeService> runtime)
    : m_c(std::move(collaborators)), m_runtime(std::move(runtime)) {}

std::string FoundationPrimaryPreviewCoordinator::surfaceIdempotencyKey(std::string_view surfaceId,
                                                                       std::string_view revision) {
  // The zero byte keeps the two parts apart: without it, surface "ab" at revision "c" and surface
  // "a" at revision "bc" would give the same digest. The same surface and revision give the same
  // key each time, so a repeated publication can be recognised.
  std::string digested(surfaceId);
  digested += '\0';
  digested += revision;
  return "surface-" + sha256Hex(digested);
}

std::string FoundationPrimaryPreviewCoordinator::normalizedPresentation(
    const RivuPreviewSurface& surface) {
  // An absent presentation is left to normalize, which picks the value for it. Otherwise case and
  // outer spaces are dropped and "mobile" is taken as another word for the phone presentation, so
  // " Mobile " becomes kPhone before it is normalized.
  if (!surface.presentation) return PreviewPresentationValues::normalize(std::nullopt);
  std::string presentation = text::toLower(text::trim(*surface.presentation));
  if (presentation == "mobile") presentation = PreviewPresentationValues::kPhone;
  return PreviewPresentationValues::normalize(presentation);
}

std::string FoundationPrimaryPreviewCoordinator::resolveContainedProjectDirectory(
    const std::string& laneDirectory, const std::string& pathInRepository) {
  const fs::path lane = canonicalPath(laneDirectory);
  // Joining with an absolute path replaces the lane folder altogether, so the candidate may lie
  // anywhere until the containment check below has run.
  const fs::path candidate = pathInRepository == "." ? fs::path(laneDirectory)
                                                     : fs::path(laneDirectory) / pathInRepository;
  // With an error code, is_directory returns false for a missing or unreadable path where it would
  // otherwise throw a filesystem error, so these cases end in the same PreviewStateError.
  std::error_code ignored;
  if (!fs::is_directory(candidate, ignored))
    throw PreviewStateError("The project folder is absent from managed main.");
  const std::string resolved = canonicalPath(candidate).string();
  const std::string root = lane.string();
  // The added slash makes the prefix end at a folder boundary: for the root "/work/lane",
  // "/work/lane/app" passes and "/work/lane-old" does not. The root "/" is used as it is, since
  // "//" would match no ordinary path.
  if (resolved != root && !resolved.starts_with(root == "/" ? root : root + "/"))
    throw PreviewStateError("The project folder escapes managed main.");
  return resolved;
}

PreviewRuntimeStartRequest FoundationPrimaryPreviewCoordinator::buildRequest(
    const RivuFoundationProject& project, RequestInput input) const {
  const RivuPreviewSurface& surface = input.surface;
  // The instance takes its organization and project from the surface, so a surface of another
  // project would yield a request filed under that project.
  if (surface.organizationId != project.organizationId || surface.projectId != project.id)
    throw PreviewStateError(
        "Trevix Rivu will not build a Preview request with a surface from another project.");
  // One reading of the clock serves both the new id and the creation time, so the two agree.
  const Instant now = m_c.clock->now();
  const std::optional<RivuPreviewInstance>& existing = input.existingInstance;
  // An existing instance passes on its id and creation time, while the host, revision and viewport
  // come from the input. The request thus names the same instance at a possibly newer revision.
  // Without one, a new id is made.
  RivuPreviewInstance instance{
      .id = existing ? existing->id : RivuPreviewInstance::newId(project.id, surface.id, now),
      .organizationId = surface.organizationId,
      .projectId = surface.projectId,
      .surfaceId = surface.id,
      .hostId = input.hostId,
      .sourceKind = "integratedMain",
      .sourceRevision = input.revision,
      .viewportWidth = surface.preferredViewportWidth,
      .viewportHeight = surface.preferredViewportHeight,
      .createdAtIso8601 = existing ? existing->createdAtIso8601 : now.toIso8601()};
  // Starting a runtime does not ask for a window. Showing one is left to the separate configure
  // step, which openPrimaryPreview makes after the start.
  Value configuration = {{"presentLocalWindow", false}};
  if (surface.preferredViewportWidth)
    configuration["viewportWidth"] = *surface.preferredViewportWidth;
  if (surface.preferredViewportHeight)
    configuration["viewportHeight"] = *surface.preferredViewportHeight;
  // Only the variables the surface declares are asked for, and without a provider the runtime gets
  // none.
  std::map<std::string, std::string> environment =
      m_c.environment ? m_c.environment(surface.environmentVariableKeys)
                      : std::map<std::string, std::string>{};
  const Duration timeout =
      surface.adapterKey == "flutterWeb" ? kToolkitReadinessTimeout : kWebReadinessTimeout;
  return PreviewRuntimeStartRequest{
      .context = {.surface = surface,
                  .instance = std::move(instance),
                  .sourceDirectory = RivuPathSafety::requireAbsolutePath("previewSourceDirectory",
                                                                         input.sourceDirectory),
                  .runtimeDirectory = RivuPathSafety::requireAbsolutePath("previewRuntimeDirectory",
                                                                          input.runtimeDirectory),
                  .usesMainCheckout = true,
                  .environment = std::move(environment),
                  .publicUri = std::move(input.publicUri)},
      .configuration = std::move(configuration),
      .readinessTimeout = timeout};
}

Value FoundationPrimaryPreviewCoordinator::presentationConfiguration(
    const RivuFoundationProject& project, const RivuPreviewSurface& surface,
    const OpenOptions& options) const {
  // Unlike the start configuration, this one gives both viewport sides: a surface that prefers
  // only a width of 390 is presented at 390 by 720. The icon and the public address are left out
  // when there are none.
  Value configuration = Value::object();
  configuration["presentation"] = normalizedPresentation(surface);
  configuration["presentLocalWindow"] = options.presentLocalWindow;
  configuration["projectName"] = project.name;
  configuration["surfaceName"] = surface.name;
  if (!options.projectIconPng.empty())
    configuration["projectIconPng"] = Value::binary(options.projectIconPng);
  if (options.publicUri) configuration["publicUri"] = *options.publicUri;
  configuration["viewportWidth"] = surface.preferredViewportWidth.value_or(kFallbackViewportWidth);
  configuration["viewportHeight"] =
      surface.preferredViewportHeight.value_or(kFallbackViewportHeight);
  return configuration;
}

QCoro::Task<PreviewRuntimeSession> FoundationPrimaryPreviewCoordinator::openPrimaryPreview(
    RivuFoundationProject project, PreviewRuntimeStartRequest request, RivuPreviewSurface surface,
    OpenOptions options) {
  const auto self = shared_from_this();
  // A published preview is never shown here, and the startup window belongs to a local one.
  if (request.context.publicUri) options.presentLocalWindow = false;
  // An address given in the options wins; the request's own address only fills the gap. It then
  // reaches the adapter through the presentation configuration.
  if (!options.publicUri) options.publicUri = request.context.publicUri;
  const bool showWindow = options.presentLocalWindow && options.showStartupWindow;
  const std::shared_ptr<const PreviewStartupWindowBridge> window = m_c.startupWindow;
  // This is checked before the runtime is started, so a missing window bridge leaves nothing
  // running that would have to be stopped.
  if (showWindow && !window)
    throw RuntimeAdapterException(PreviewStartupWindowBridge::kUnavailable,
                                  PreviewStartupWindowBridge::kUnavailableMessage);
  const std::string presentation = normalizedPresentation(surface);
  // The presentation is part of the key, so the same surface opened as a phone and in another form
  // has a separate startup window for each.
  const std::string windowKey =
      previewIdentityKey(project.organizationId, project.id, surface.id) + ":" + presentation;
  if (showWindow) {
    PreviewStartupWindowBridge::Window opened{
        .key = windowKey,
        .presentation = presentation,
        .projectName = project.name,
        .surfaceName = surface.name,
        .width =
            static_cast<double>(surface.preferredViewportWidth.value_or(kFallbackViewportWidth)),
        .height =
            static_cast<double>(surface.preferredViewportHeight.value_or(kFallbackViewportHeight))};
    if (!options.projectIconPng.empty()) opened.projectIconPng = options.projectIconPng;
    co_await window->open(std::move(opened));
  }
  const PreviewStartupReporter caller = options.startupReporter;
  const std::shared_ptr<const PreviewStartupWindowBridge> shown = showWindow ? window : nullptr;
  // The lambda is not a coroutine itself: it hands copies to reportPhase, so a running task does
  // not depend on the lambda or its captures staying alive. An empty window pointer makes the
  // reports go to the caller alone.
  const auto report = [caller, shown, windowKey](RivuPreviewStartupPhase phase) {
    return reportPhase(caller, shown, windowKey, phase);
  };
  // The runtime's phases but its last: the presentation still follows.
  PreviewStartupReporter forwarded = [report](RivuPreviewStartupPhase phase) {
    // Passing on the runtime's ready phase would tell the caller and the window that all is done
    // while the surface is still to be configured. The real ready report is made further down.
    return phase == RivuPreviewStartupPhase::ready ? endedTask() : report(phase);
  };
  // C++ does not allow co_await inside a catch handler. The failure is therefore kept here and
  // dealt with after the handler, where the window can be awaited.
  std::exception_ptr failure;
  std::optional<PreviewRuntimeSession> session;
  try {
    // The key is copied out first because the next line moves the request away, and configure
    // needs the key afterwards.
    const std::string key = request.key();
    co_await m_runtime->start(std::move(request), forwarded);
    co_await report(RivuPreviewStartupPhase::configuringSurface);
    Value configuration = presentationConfiguration(project, surface, options);
    if (showWindow) configuration["startupWindowKey"] = windowKey;
    session = co_await m_runtime->configure(std::move(configuration), key);
    // The window is marked ready and closed before the caller hears of ready, so a caller acting
    // on that phase finds the startup window already dismissed.
    if (showWindow) {
      co_await window->update(windowKey, RivuPreviewStartupPhase::ready);
      co_await window->close(windowKey);
    }
    if (caller) co_await caller(RivuPreviewStartupPhase::ready);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The window shows a readable sentence, while the caller gets the original exception with its
    // type intact.
    if (showWindow) co_await window->fail(readableFailure(failure), windowKey);
    std::rethrow_exception(failure);
  }
  // The session is set on the one path that leaves no failure, so it can be dereferenced here.
  co_return std::move(*session);
}

PrimaryPreviewSource FoundationPrimaryPreviewCoordinator::source() const {
  // The platform is asked for anew on each call, with a default one when there is no provider. The
  // identity is handed over as the provider itself, not as a value read now.
  return PrimaryPreviewSource(
      *m_c.clock, m_c.platform ? m_c.platform() : PrimaryPreviewSource::Platform{}, m_c.identity);
}

QCoro::Task<PrimaryPreviewSource::DeclaredSource>
FoundationPrimaryPreviewCoordinator::resolveDeclaredPrimarySource(RivuFoundationProject project,
                                                                  RivuRepository repository) {
  const auto self = shared_from_this();
  std::optional<PrimaryPreviewSource::Source> resolved;
  std::exception_ptr unavailable;
  const PrimaryPreviewSource sources = source();
  try {
    // Adapter exceptions already carry a code and pass through unchanged. Anything else becomes
    // "preview_host_unavailable" below, with the first exception kept as its cause.
    resolved = co_await sources.resolvePrimarySource(project, repository);
  } catch (const RuntimeAdapterException&) {
    throw;
  } catch (...) {
    unavailable = std::current_exception();
  }
  if (unavailable) {
    throw RuntimeAdapterException("preview_host_unavailable",
                                  "The managed project source is unavailable on this Mac.",
                                  unavailable);
  }
  // The primary surface is read before anything is published: if that read throws, no surface has
  // been changed. The source is moved into the result only at the end, because both steps still
  // need its folder.
  RivuPreviewSurface surface = co_await PrimaryPreviewSource::readDeclaredPrimarySurface(
      project, resolved->projectDirectory, repository);
  co_await synchronizeDeclaredSurfaces(project, resolved->projectDirectory, repository,
                                       resolved->revision);
  co_return PrimaryPreviewSource::DeclaredSource{.source = std::move(*resolved),
                                                 .surface = std::move(surface)};
}

PreviewRuntimeStartRequest FoundationPrimaryPreviewCoordinator::requestFor(
    const RivuFoundationProject& project, const PrimaryPreviewSource::DeclaredSource& declared,
    const std::optional<PreviewRuntimeSession>& session) const {
  // With a session, its instance and public address are carried over, so the request says what
  // that session would have to look like today and sessionServes can compare the two. Without one,
  // the request describes a new instance. The runtime folder is kept apart by surface: "/run" and
  // surface "web" give "/run/web".
  return buildRequest(
      project,
      RequestInput{
          .hostId = declared.source.hostId,
          .runtimeDirectory =
              (fs::path(declared.source.runtimeDirectory) / declared.surface.id).string(),
          .sourceDirectory = declared.source.projectDirectory,
          .revision = declared.source.revision,
          .surface = declared.surface,
          .existingInstance = session ? std::optional(session->context.instance) : std::nullopt,
          .publicUri = session ? session->context.publicUri : std::nullopt});
}

QCoro::Task<PreviewRuntimeSession> FoundationPrimaryPreviewCoordinator::openDeclaredPrimaryPreview(
    DeclaredOpening opening) {
  const auto self = shared_from_this();
  const PrimaryPreviewSource::DeclaredSource declared =
      co_await resolveDeclaredPrimarySource(opening.project, opening.repository);
  // Passing no session gives a new instance without a public address, so the request itself does
  // not switch off the local window. The startup window is shown exactly when the local window is
  // wanted.
  PreviewRuntimeStartRequest request = requestFor(opening.project, declared, std::nullopt);
  co_return co_await openPrimaryPreview(
      opening.project, std::move(request), declared.surface,
      OpenOptions{.presentLocalWindow = opening.presentLocalWindow,
                  .projectIconPng = std::move(opening.projectIconPng),
                  .publicUri = std::nullopt,
                  .startupReporter = opening.startupReporter,
                  .showStartupWindow = opening.presentLocalWindow});
}

QCoro::Task<std::optional<PreviewRuntimeSession>>
FoundationPrimaryPreviewCoordinator::openReusableDeclaredPrimaryPreview(DeclaredOpening opening) {
  const auto self = shared_from_this();
  if (opening.startupReporter)
    co_await opening.startupReporter(RivuPreviewStartupPhase::preparingWorkspace);
  std::optional<PrimaryPreviewSource::DeclaredSource> declared;
  const PrimaryPreviewSource sources = source();
  // A source that cannot be resolved means there is nothing to compare with. The result is empty
  // and running sessions are left as they are.
  try {
    declared =
        co_await sources.resolveExistingDeclaredPrimarySource(opening.project, opening.repository);
  } catch (...) {
    co_return std::nullopt;
  }
  std::vector<std::string> candidates;
  bool stopped = false;
  for (const PreviewRuntimeSession& session :
       m_runtime->sessionsForProject(opening.project.organizationId, opening.project.id)) {
    // A busy session ends the attempt at once and is not stopped. Sessions met earlier in the loop
    // may already have been stopped.
    if (session.isBusy()) co_return std::nullopt;
    bool serves = false;
    // Building the request can throw, for example for a surface of another project. Such a session
    // counts as one that does not serve and is stopped like the others.
    try {
      serves = sessionServes(session, requestFor(opening.project, *declared, session));
    } catch (...) {
      serves = false;
    }
    if (serves) {
      candidates.push_back(session.key);
    } else {
      co_await stopQuietly(m_runtime, session.key);
      stopped = true;
    }
  }
  // Reuse needs exactly one match and nothing stopped. One matching session beside one that was
  // just stopped gives an empty result, with the match left running; so do two matching sessions,
  // since neither is preferred.
  if (stopped || candidates.size() != 1) co_return std::nullopt;
  const std::string key = candidates.front();
  std::optional<PreviewRuntimeSession> reused;
  try {
    reused = co_await reuseExclusively(std::move(opening), std::move(*declared), key);
  } catch (...) {
    reused.reset();
  }
  // This covers both a reuse that threw and one that found the session changed. It stands outside
  // the handler because co_await is not allowed there.
  if (!reused) co_await stopQuietly(m_runtime, key);
  co_return reused;
}

QCoro::Task<std::optional<PreviewRuntimeSession>>
FoundationPrimaryPreviewCoordinator::reuseExclusively(DeclaredOpening opening,
                                                      PrimaryPreviewSource::DeclaredSource declared,
                                                      std::string key) {
  const auto self = shared_from_this();
  // The exclusive run returns nothing, so the lambda delivers the session through this shared
  // slot. An empty slot means the session no longer serves the request.
  const auto result = std::make_shared<std::optional<PreviewRuntimeSession>>();
  // Inside the key's exclusive run the service's own configure would wait on itself: the
  // adapter is configured directly.
  co_await m_runtime->runExclusive(
      key, [self, opening, declared, key, result]() -> QCoro::Task<void> {
        const RivuFoundationProject& project = opening.project;
        std::optional<PreviewRuntimeSession> session;
        // The session is looked up again inside the exclusive run, because it may have been
        // stopped or changed between the caller's check and this point. The older copy could hold
        // a handle that is no longer valid.
        for (const PreviewRuntimeSession& candidate :
             self->m_runtime->sessionsForProject(project.organizationId, project.id)) {
          if (candidate.key == key) session = candidate;
        }
        if (!session || !session->isReadyWithHandle())
          throw RuntimeAdapterException("preview_runtime_not_ready",
                                        "The Preview runtime is not ready.");
        if (!sessionServes(*session, self->requestFor(project, declared, session))) co_return;
        const PreviewStartupReporter reporter = opening.startupReporter;
        if (reporter) co_await reporter(RivuPreviewStartupPhase::waitingForApp);
        const std::shared_ptr<RuntimeAdapter> adapter = session->adapter;
        co_await adapter->waitUntilReady(*session->handle, kReuseReadinessTimeout);
        // Without a local window the adapter keeps the configuration it has, and the session is
        // returned once it has answered the readiness wait.
        if (opening.presentLocalWindow) {
          if (reporter) co_await reporter(RivuPreviewStartupPhase::configuringSurface);
          Value configuration = Value::object();
          configuration["presentation"] = normalizedPresentation(declared.surface);
          configuration["presentLocalWindow"] = true;
          configuration["projectName"] = project.name;
          configuration["surfaceName"] = declared.surface.name;
          if (!opening.projectIconPng.empty())
            configuration["projectIconPng"] = Value::binary(opening.projectIconPng);
          configuration["viewportWidth"] =
              declared.surface.preferredViewportWidth.value_or(kFallbackViewportWidth);
          configuration["viewportHeight"] =
              declared.surface.preferredViewportHeight.value_or(kFallbackViewportHeight);
          co_await adapter->configure(*session->handle, std::move(configuration));
          // The adapter was configured without the service's own configure, so the new state has
          // to be stored here for the service to know of it.
          session->state = State::ready;
          self->m_runtime->storeExclusively(*session);
        }
        // The result is set after this report. If the reporter throws, the slot stays empty and
        // the caller stops the session.
        if (reporter) co_await reporter(RivuPreviewStartupPhase::ready);
        *result = session;
      });
  co_return std::move(*result);
}

QCoro::Task<std::vector<RivuPreviewSurface>>
FoundationPrimaryPreviewCoordinator::resolveCandidateSurfaces(
    RivuRepositoryMaterializationDescriptor lane, RivuFoundationProject project,
    RivuRepository repository) {
  const auto self = shared_from_this();
  co_return co_await PrimaryPreviewSource::resolveCandidateSurfaces(
      std::move(lane), std::move(project), std::move(repository));
}

QCoro::Task<bool> FoundationPrimaryPreviewCoordinator::primaryPreviewUndeclared(
    RivuFoundationProject project, RivuRepository repository) {
  const auto self = shared_from_this();
  const PrimaryPreviewSource sources = source();
  co_return co_await sources.primaryPreviewUndeclared(std::move(project), std::move(repository));
}

QCoro::Task<void> FoundationPrimaryPreviewCoordinator::synchronizeDeclaredSurfaces(
    RivuFoundationProject project, std::string projectDirectory, RivuRepository repository,
    std::string revision) {
  const auto self = shared_from_this();
  const std::optional<std::vector<RivuPreviewSurface>> declared = co_await m_declarations.read(
      PrimaryPreviewSource::declarationRequest(project, projectDirectory, repository));
  // No declaration at all means nothing to publish. Surfaces that are published but no longer
  // declared are left alone here, neither archived nor removed.
  if (!declared) co_return;
  const std::vector<RivuPreviewSurface> published =
      co_await m_c.surfaces->observeSurfaces(project.organizationId, project.id).first();
  std::map<std::string, RivuPreviewSurface> byId;
  // For a repeated id, emplace keeps the first surface and ignores later ones.
  for (const RivuPreviewSurface& surface : published) byId.emplace(surface.id, surface);
  for (const RivuPreviewSurface& surface : *declared) {
    const auto found = byId.find(surface.id);
    // An archived surface is published again even if its contents are equal. Comparing the JSON
    // text works because both maps are built by the same function with the same defaults.
    if (found != byId.end() && !found->second.isArchived() &&
        toJson(surfaceComparisonMap(found->second)) == toJson(surfaceComparisonMap(surface)))
      continue;
    // The defaults for the root path and configuration must stay in step with
    // surfaceComparisonMap, or an unchanged surface would differ from its own published form.
    RivuPreviewSurfaceUpsert upsert{
        .organizationId = project.organizationId,
        .projectId = project.id,
        .surfaceId = surface.id,
        .name = surface.name,
        .adapterKey = surface.adapterKey,
        .rootPath = surface.rootPath.value_or("."),
        .entrypoint = surface.entrypoint,
        .presentation = surface.presentation,
        .preferredViewportWidth = surface.preferredViewportWidth,
        .preferredViewportHeight = surface.preferredViewportHeight,
        .configuration = surface.configuration ? *surface.configuration : Value::object(),
        .environmentVariableKeys = surface.environmentVariableKeys,
        .idempotencyKey = surfaceIdempotencyKey(surface.id, revision)};
    // Surfaces are published one after another. If one fails, the earlier ones stay published, and
    // a later run compares again and skips those that match.
    co_await m_c.surfaces->upsertSurface(std::move(upsert));
  }
}

QCoro::Task<void> FoundationPrimaryPreviewCoordinator::advanceManagedMain(
    RivuRepositoryMaterializationDescriptor descriptor, RivuFoundationProject project,
    RivuRepository repository, std::string revision) {
  const auto self = shared_from_this();
  // Revisions are later compared as exact text, so case and outer spaces are removed before the
  // check and before the value reaches a request.
  revision = text::toLower(text::trim(revision));
  if (!PrimaryPreviewSource::isObjectId(revision))
    throw PreviewStateError("The managed main preview revision is invalid.");
  const RivuRepositoryLaneDescriptor& lane = descriptor.mainLane();
  const std::string projectDirectory =
      resolveContainedProjectDirectory(lane.sourceDirectory(), project.pathInRepository);
  // This read comes before publishing and before any session is touched, so if it throws, both
  // stay as they were.
  const std::optional<std::vector<RivuPreviewSurface>> declared =
      co_await m_declarations.readForDelivery(
          PrimaryPreviewSource::declarationRequest(project, projectDirectory, repository));
  co_await synchronizeDeclaredSurfaces(project, projectDirectory, repository, revision);

  std::vector<PreviewRuntimeSession> running;
  for (const PreviewRuntimeSession& session :
       m_runtime->sessionsForProject(project.organizationId, project.id)) {
    // Sessions that are not ready are neither moved nor stopped below. The list holds copies, so
    // the stops that follow do not disturb the loop.
    if (session.isReadyWithHandle()) running.push_back(session);
  }
  // With no surface declared, a ready preview has nothing left to show and is stopped.
  if (!declared || declared->empty()) {
    for (const PreviewRuntimeSession& session : running) co_await m_runtime->stop(session.key);
    co_return;
  }
  // The first declared surface is the one kept running. With "web" declared first and sessions for
  // "web" and "admin" ready, "admin" is stopped and "web" goes on to be moved.
  const RivuPreviewSurface& surface = declared->front();
  std::vector<PreviewRuntimeSession> same;
  for (const PreviewRuntimeSession& session : running) {
    if (session.context.surface.id == surface.id) {
      same.push_back(session);
    } else {
      co_await m_runtime->stop(session.key);
    }
  }
  const std::string runtimeDirectory =
      (fs::path(PrimaryPreviewSource::runtimeDirectoryOf(descriptor, project.id)) / surface.id)
          .string();
  for (const PreviewRuntimeSession& session : same) {
    // A session from another repository must not be pointed at this folder, even if its surface id
    // is the same.
    if (session.context.surface.repositoryId != surface.repositoryId)
      throw PreviewStateError("A primary preview belongs to another repository materialization.");
    PreviewRuntimeStartRequest moved =
        buildRequest(project, RequestInput{.hostId = session.context.instance.hostId,
                                           .runtimeDirectory = runtimeDirectory,
                                           .sourceDirectory = projectDirectory,
                                           .revision = revision,
                                           .surface = surface,
                                           .existingInstance = session.context.instance,
                                           .publicUri = session.context.publicUri});
    // The returned session is the proof of the move: unless it is ready and its handle and
    // instance both name the new revision, the advance fails.
    const PreviewRuntimeSession updated = co_await m_runtime->updateSource(std::move(moved));
    if (!sessionRunsRevision(updated, revision)) throw unacknowledgedMainError();
  }
  // A moved session is enough. Only when there was none does the code below start a new one.
  if (!same.empty()) co_return;

  // Moved sessions keep the host id they have, so this machine's identity is needed only for a new
  // start.
  const std::optional<RivuHostLaunchIdentity> identity =
      m_c.identity ? m_c.identity() : std::nullopt;
  if (!identity) throw PreviewStateError("The Preview host is unavailable.");
  PreviewRuntimeStartRequest headless =
      buildRequest(project, RequestInput{.hostId = identity->hostId(),
                                         .runtimeDirectory = runtimeDirectory,
                                         .sourceDirectory = projectDirectory,
                                         .revision = revision,
                                         .surface = surface,
                                         .existingInstance = std::nullopt,
                                         .publicUri = std::nullopt});
  // Turning off the local window also turns off the startup window, since openPrimaryPreview shows
  // it only when both are asked for.
  const PreviewRuntimeSession started = co_await openPrimaryPreview(
      project, std::move(headless), surface, OpenOptions{.presentLocalWindow = false});
  if (!sessionRunsRevision(started, revision)) throw unacknowledgedMainError();
}

QCoro::Task<void> FoundationPrimaryPreviewCoordinator::shutdown() {
  const auto self = shared_from_this();
  co_await m_runtime->shutdown();
}

void FoundationPrimaryPreviewCoordinator::dispose() {
  // Unlike shutdown, this returns without a task to await.
  m_runtime->dispose();
}

}  // namespace trevix
