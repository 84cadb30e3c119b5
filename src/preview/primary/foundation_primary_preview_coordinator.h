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

#include "models/rivu_preview_surface.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "preview/primary/preview_runtime_session.h"
#include "preview/primary/preview_surface_manifest_service.h"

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
class RivuPreviewSurfaceGateway;
class RivuRepositoryMaterializationDescriptor;
class RuntimeAdapterRegistry;
struct RivuFoundationProject;
struct RivuRepository;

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
  };

  static std::shared_ptr<FoundationPrimaryPreviewCoordinator> create(
      Collaborators collaborators, RuntimeAdapterRegistry registry);

  const std::shared_ptr<PreviewRuntimeService>& runtime() const { return m_runtime; }

  // Fails with a state error when the surface belongs to another project.
  PreviewRuntimeStartRequest buildRequest(const RivuFoundationProject& project,
                                          RequestInput input) const;
  // Starts or reuses the runtime and applies the presentation; the configured session. Only a
  // headless opening (no local window) is served until the startup window lands on this host.
  QCoro::Task<PreviewRuntimeSession> openPrimaryPreview(RivuFoundationProject project,
                                                        PreviewRuntimeStartRequest request,
                                                        RivuPreviewSurface surface,
                                                        OpenOptions options);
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

  Value presentationConfiguration(const RivuFoundationProject& project,
                                  const RivuPreviewSurface& surface,
                                  const OpenOptions& options) const;

  Collaborators m_c;
  std::shared_ptr<PreviewRuntimeService> m_runtime;
  const PreviewSurfaceManifestService m_declarations;
};

}  // namespace trevix
