#include "preview/primary/foundation_primary_preview_coordinator.h"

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
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/primary/preview_runtime_service.h"
#include "preview/primary/runtime_adapter_registry.h"
#include "shell/preview_entry/preview_instance_identity.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

namespace trevix {

namespace {

namespace fs = std::filesystem;
using State = PreviewRuntimeSessionState;

constexpr std::int64_t kFallbackViewportWidth = 1280;
constexpr std::int64_t kFallbackViewportHeight = 720;

bool isRevision(const std::string& revision) {
  return revision.size() == 40 &&
         std::all_of(revision.begin(), revision.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What decides whether a published surface must be published again, in a fixed key order.
Value surfaceComparisonMap(const RivuPreviewSurface& surface) {
  Value map = Value::object();
  map["name"] = surface.name;
  map["adapterKey"] = surface.adapterKey;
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
  return session.isReadyWithHandle() && session.handle->sourceRevision == revision &&
         session.context.instance.sourceRevision == revision;
}

// The runtime's phases but its last: the presentation still follows.
QCoro::Task<void> phaseBeforeReady(PreviewStartupReporter caller, RivuPreviewStartupPhase phase) {
  if (phase != RivuPreviewStartupPhase::ready) co_await caller(phase);
}

PreviewSurfaceManifestService::Request declarationOf(const RivuFoundationProject& project,
                                                     const std::string& projectDirectory,
                                                     const RivuRepository& repository) {
  return {.organizationId = project.organizationId,
          .projectDirectory = projectDirectory,
          .projectId = project.id,
          .repositoryId = repository.id};
}

PreviewStateError unacknowledgedMainError() {
  return PreviewStateError("The project preview did not acknowledge managed main.");
}

}  // namespace

std::shared_ptr<FoundationPrimaryPreviewCoordinator> FoundationPrimaryPreviewCoordinator::create(
    Collaborators collaborators, RuntimeAdapterRegistry registry) {
  auto runtime = PreviewRuntimeService::create(*collaborators.clock, std::move(registry));
  return std::shared_ptr<FoundationPrimaryPreviewCoordinator>(
      new FoundationPrimaryPreviewCoordinator(std::move(collaborators), std::move(runtime)));
}

FoundationPrimaryPreviewCoordinator::FoundationPrimaryPreviewCoordinator(
    Collaborators collaborators, std::shared_ptr<PreviewRuntimeService> runtime)
    : m_c(std::move(collaborators)), m_runtime(std::move(runtime)) {}

std::string FoundationPrimaryPreviewCoordinator::surfaceIdempotencyKey(std::string_view surfaceId,
                                                                       std::string_view revision) {
  std::string digested(surfaceId);
  digested += '\0';
  digested += revision;
  return "surface-" + sha256Hex(digested);
}

std::string FoundationPrimaryPreviewCoordinator::normalizedPresentation(
    const RivuPreviewSurface& surface) {
  if (!surface.presentation) return PreviewPresentationValues::normalize(std::nullopt);
  std::string presentation = text::toLower(text::trim(*surface.presentation));
  if (presentation == "mobile") presentation = PreviewPresentationValues::kPhone;
  return PreviewPresentationValues::normalize(presentation);
}

std::string FoundationPrimaryPreviewCoordinator::resolveContainedProjectDirectory(
    const std::string& laneDirectory, const std::string& pathInRepository) {
  const fs::path lane = canonicalPath(laneDirectory);
  const fs::path candidate =
      pathInRepository == "." ? fs::path(laneDirectory) : fs::path(laneDirectory) / pathInRepository;
  std::error_code ignored;
  if (!fs::is_directory(candidate, ignored))
    throw PreviewStateError("The project folder is absent from managed main.");
  const std::string resolved = canonicalPath(candidate).string();
  const std::string root = lane.string();
  if (resolved != root && !resolved.starts_with(root == "/" ? root : root + "/"))
    throw PreviewStateError("The project folder escapes managed main.");
  return resolved;
}

PreviewRuntimeStartRequest FoundationPrimaryPreviewCoordinator::buildRequest(
    const RivuFoundationProject& project, RequestInput input) const {
  const RivuPreviewSurface& surface = input.surface;
  if (surface.organizationId != project.organizationId || surface.projectId != project.id)
    throw PreviewStateError(
        "Trevix Rivu will not build a Preview request with a surface from another project.");
  const Instant now = m_c.clock->now();
  const std::optional<RivuPreviewInstance>& existing = input.existingInstance;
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
  Value configuration = {{"presentLocalWindow", false}};
  if (surface.preferredViewportWidth) configuration["viewportWidth"] = *surface.preferredViewportWidth;
  if (surface.preferredViewportHeight)
    configuration["viewportHeight"] = *surface.preferredViewportHeight;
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
                  .runtimeDirectory = RivuPathSafety::requireAbsolutePath(
                      "previewRuntimeDirectory", input.runtimeDirectory),
                  .usesMainCheckout = true,
                  .environment = std::move(environment),
                  .publicUri = std::move(input.publicUri)},
      .configuration = std::move(configuration),
      .readinessTimeout = timeout};
}

Value FoundationPrimaryPreviewCoordinator::presentationConfiguration(
    const RivuFoundationProject& project, const RivuPreviewSurface& surface,
    const OpenOptions& options) const {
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
  if (!options.publicUri) options.publicUri = request.context.publicUri;
  if (options.presentLocalWindow)
    throw PreviewStateError("The Preview window is unavailable on this host.");
  const PreviewStartupReporter caller = options.startupReporter;
  PreviewStartupReporter forwarded;
  if (caller) {
    forwarded = [caller](RivuPreviewStartupPhase phase) { return phaseBeforeReady(caller, phase); };
  }
  const std::string key = request.key();
  co_await m_runtime->start(std::move(request), forwarded);
  if (caller) co_await caller(RivuPreviewStartupPhase::configuringSurface);
  const Value configuration = presentationConfiguration(project, surface, options);
  PreviewRuntimeSession session = co_await m_runtime->configure(configuration, key);
  if (caller) co_await caller(RivuPreviewStartupPhase::ready);
  co_return session;
}

QCoro::Task<void> FoundationPrimaryPreviewCoordinator::synchronizeDeclaredSurfaces(
    RivuFoundationProject project, std::string projectDirectory, RivuRepository repository,
    std::string revision) {
  const auto self = shared_from_this();
  const std::optional<std::vector<RivuPreviewSurface>> declared =
      co_await m_declarations.read(declarationOf(project, projectDirectory, repository));
  if (!declared) co_return;
  const std::vector<RivuPreviewSurface> published =
      co_await m_c.surfaces->observeSurfaces(project.organizationId, project.id).first();
  std::map<std::string, RivuPreviewSurface> byId;
  for (const RivuPreviewSurface& surface : published) byId.emplace(surface.id, surface);
  for (const RivuPreviewSurface& surface : *declared) {
    const auto found = byId.find(surface.id);
    if (found != byId.end() && !found->second.isArchived() &&
        toJson(surfaceComparisonMap(found->second)) == toJson(surfaceComparisonMap(surface)))
      continue;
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
    co_await m_c.surfaces->upsertSurface(std::move(upsert));
  }
}

QCoro::Task<void> FoundationPrimaryPreviewCoordinator::advanceManagedMain(
    RivuRepositoryMaterializationDescriptor descriptor, RivuFoundationProject project,
    RivuRepository repository, std::string revision) {
  const auto self = shared_from_this();
  revision = text::toLower(text::trim(revision));
  if (!isRevision(revision))
    throw PreviewStateError("The managed main preview revision is invalid.");
  const RivuRepositoryLaneDescriptor& lane = descriptor.mainLane();
  const std::string projectDirectory =
      resolveContainedProjectDirectory(lane.sourceDirectory(), project.pathInRepository);
  const std::optional<std::vector<RivuPreviewSurface>> declared =
      co_await m_declarations.readForDelivery(declarationOf(project, projectDirectory, repository));
  co_await synchronizeDeclaredSurfaces(project, projectDirectory, repository, revision);

  std::vector<PreviewRuntimeSession> running;
  for (const PreviewRuntimeSession& session :
       m_runtime->sessionsForProject(project.organizationId, project.id)) {
    if (session.isReadyWithHandle()) running.push_back(session);
  }
  if (!declared || declared->empty()) {
    for (const PreviewRuntimeSession& session : running) co_await m_runtime->stop(session.key);
    co_return;
  }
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
      (fs::path(lane.cacheDirectory().value_or(lane.sourceDirectory())) / "primary-previews" /
       project.id / surface.id)
          .string();
  for (const PreviewRuntimeSession& session : same) {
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
    const PreviewRuntimeSession updated = co_await m_runtime->updateSource(std::move(moved));
    if (!sessionRunsRevision(updated, revision)) throw unacknowledgedMainError();
  }
  if (!same.empty()) co_return;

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
  const PreviewRuntimeSession started = co_await openPrimaryPreview(
      project, std::move(headless), surface, OpenOptions{.presentLocalWindow = false});
  if (!sessionRunsRevision(started, revision)) throw unacknowledgedMainError();
}

QCoro::Task<void> FoundationPrimaryPreviewCoordinator::shutdown() {
  const auto self = shared_from_this();
  co_await m_runtime->shutdown();
}

void FoundationPrimaryPreviewCoordinator::dispose() {
  m_runtime->dispose();
}

}  // namespace trevix
