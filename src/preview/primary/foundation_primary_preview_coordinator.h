#pragma once

// Runs the primary previews of this machine's projects: the browser preview of each project's
// default branch, built from the managed main lane and served by its own preview runtime
// service. After every integration into main it publishes the declared surface for the new
// revision and moves the running preview there, or starts one headless to prove that the
// integrated source runs.
//
// Lifetime: held by std::shared_ptr (create) by the preview host of an account's host side.
// Its operations are tasks their callers await; each keeps the coordinator until it ends. It
// owns the runtime service, whose shutdown ends every runtime. Runs on the engine's event loop.

#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_preview_surface.h"
#include "models/rivu_repository.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "preview/primary/preview_runtime_session.h"
#include "preview/primary/preview_surface_manifest_service.h"
#include "preview/primary/primary_preview_source.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class PreviewRuntimeService;
class PreviewStartupWindowBridge;
class RivuPreviewSurfaceGateway;
class RivuRepositoryMaterializationDescriptor;
class RuntimeAdapterRegistry;

class FoundationPrimaryPreviewCoordinator
    : public std::enable_shared_from_this<FoundationPrimaryPreviewCoordinator> {
 public:
  static constexpr Duration kWebReadinessTimeout = std::chrono::seconds(120);
  static constexpr Duration kToolkitReadinessTimeout = std::chrono::seconds(600);

  struct Collaborators {
    // Must outlive the coordinator.
    Clock* clock = nullptr;
    std::shared_ptr<RivuPreviewSurfaceGateway> surfaces;
    // This launch's identity while the machine hosts, else none.
    std::function<std::optional<RivuHostLaunchIdentity>()> identity;
    // The application's own values of the variables a surface names.
    std::function<std::map<std::string, std::string>(const std::vector<std::string>& names)>
        environment;
    // The host side's repository services, asked on each use: the host side stands up after
    // the preview host. Missing ones leave the managed source unavailable.
    std::function<PrimaryPreviewSource::Platform()> platform;
    // The native floating startup window; without one no local window opens.
    std::shared_ptr<const PreviewStartupWindowBridge> startupWindow;
  };

  struct RequestInput {
    std::string hostId;
    std::string runtimeDirectory;
    std::string sourceDirectory;
    std::string revision;
    RivuPreviewSurface surface;
    std::optional<RivuPreviewInstance> existingInstance;
    std::optional<std::string> publicUri;
  };

  struct OpenOptions {
    bool presentLocalWindow = true;
    std::vector<std::uint8_t> projectIconPng;
    std::optional<std::string> publicUri;
    PreviewStartupReporter startupReporter;
    bool showStartupWindow = true;
  };

  // What a declared opening is given.
  struct DeclaredOpening {
    bool presentLocalWindow = true;
    RivuFoundationProject project;
    RivuRepository repository;
    PreviewStartupReporter startupReporter;
    std::vector<std::uint8_t> projectIconPng;
  };

  static std::shared_ptr<FoundationPrimaryPreviewCoordinator> create(
      Collaborators collaborators, RuntimeAdapterRegistry registry);

  const std::shared_ptr<PreviewRuntimeService>& runtime() const { return m_runtime; }

  // Fails with a state error when the surface belongs to another project.
  PreviewRuntimeStartRequest buildRequest(const RivuFoundationProject& project,
                                          RequestInput input) const;
  // Starts or reuses the runtime and applies the presentation; the configured session. A local
  // window opens behind the floating startup window, which follows the phases and shows a
  // failure.
  QCoro::Task<PreviewRuntimeSession> openPrimaryPreview(RivuFoundationProject project,
                                                        PreviewRuntimeStartRequest request,
                                                        RivuPreviewSurface surface,
                                                        OpenOptions options);
  // Brings the managed main lane to the default branch's tip, publishes its declaration and
  // opens its one browser surface.
  QCoro::Task<PreviewRuntimeSession> openDeclaredPrimaryPreview(DeclaredOpening opening);
  // The running preview when exactly one serves the current main revision as it is, shown again
  // (a readiness check and a configure); none otherwise, after stopping what could not serve.
  QCoro::Task<std::optional<PreviewRuntimeSession>> openReusableDeclaredPrimaryPreview(
      DeclaredOpening opening);
  // Failures of the managed source reach the caller as "preview_host_unavailable".
  QCoro::Task<PrimaryPreviewSource::DeclaredSource> resolveDeclaredPrimarySource(
      RivuFoundationProject project, RivuRepository repository);
  QCoro::Task<std::vector<RivuPreviewSurface>> resolveCandidateSurfaces(
      RivuRepositoryMaterializationDescriptor lane, RivuFoundationProject project,
      RivuRepository repository);
  QCoro::Task<bool> primaryPreviewUndeclared(RivuFoundationProject project,
                                             RivuRepository repository);
  QCoro::Task<void> advanceManagedMain(RivuRepositoryMaterializationDescriptor descriptor,
                                       RivuFoundationProject project, RivuRepository repository,
                                       std::string revision);
  // Publishes each declared surface whose published form differs, once per revision.
  QCoro::Task<void> synchronizeDeclaredSurfaces(RivuFoundationProject project,
                                                std::string projectDirectory,
                                                RivuRepository repository, std::string revision);
  // The canonical project folder inside a lane; state errors when it is absent or escapes.
  static std::string resolveContainedProjectDirectory(const std::string& laneDirectory,
                                                      const std::string& pathInRepository);
  // "surface-" and the SHA-256 of the surface id, a NUL and the revision.
  static std::string surfaceIdempotencyKey(std::string_view surfaceId, std::string_view revision);
  // "phone" or "desktop" from a surface's presentation ("mobile" reads as phone).
  static std::string normalizedPresentation(const RivuPreviewSurface& surface);

  QCoro::Task<void> shutdown();
  void dispose();

 private:
  FoundationPrimaryPreviewCoordinator(Collaborators collaborators,
                                      std::shared_ptr<PreviewRuntimeService> runtime);

  PrimaryPreviewSource source() const;
  // The request a session would need now for the declared source, and whether it serves it.
  PreviewRuntimeStartRequest requestFor(const RivuFoundationProject& project,
                                        const PrimaryPreviewSource::DeclaredSource& declared,
                                        const std::optional<PreviewRuntimeSession>& session) const;
  QCoro::Task<std::optional<PreviewRuntimeSession>> reuseExclusively(
      DeclaredOpening opening, PrimaryPreviewSource::DeclaredSource declared, std::string key);

  Value presentationConfiguration(const RivuFoundationProject& project,
                                  const RivuPreviewSurface& surface,
                                  const OpenOptions& options) const;

  Collaborators m_c;
  std::shared_ptr<PreviewRuntimeService> m_runtime;
  const PreviewSurfaceManifestService m_declarations;
};

}  // namespace trevix
