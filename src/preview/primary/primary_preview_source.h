#pragma once

// Where a project's primary preview comes from: the managed main lane of its repository (a
// code-host repository cloned with a credential minted per use, or a checkout attached on this
// machine), the project folder inside it, the runtime folders beside it and the one browser
// surface its committed declaration names.
//
// The code host's credential lives only in memory: it reaches git through the environment of
// the remote commands (never an argument), and every failure text this class passes on has it
// scrubbed out.
//
// Lifetime: a value made per use by the primary preview coordinator over the services of the
// host side; its tasks are awaited by their caller, which keeps those services alive. Runs on the
// engine's event loop.

#include "models/rivu_preview_surface.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "preview/primary/preview_surface_manifest_service.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;
class RivuGitRepositoryOrchestrator;
class RivuLocalManagedRepositoryTipGatewayImpl;
class RivuPlatformCommandRunner;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;
struct RivuFoundationProject;
struct RivuGitHubInstallationToken;
struct RivuGitHubInstallationTokenRequest;
struct RivuRepository;

class PrimaryPreviewSource {
 public:
  using MintToken =
      std::function<QCoro::Task<RivuGitHubInstallationToken>(RivuGitHubInstallationTokenRequest)>;

  // What the host side lends; the coordinator asks for it on each use, since the host side may
  // stand up after the preview host.
  struct Platform {
    std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments;
    std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage;
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    // Null publishes no local tip (a host side without a backend).
    std::shared_ptr<RivuLocalManagedRepositoryTipGatewayImpl> tips;
    std::shared_ptr<RivuPlatformCommandRunner> runner;
    MintToken mintToken;
  };

  struct Layout {
    RivuRepositoryMaterializationDescriptor descriptor;
    bool githubConnected = false;
    RivuHostLaunchIdentity identity;
  };

  struct Source {
    std::string hostId;
    std::string projectDirectory;
    std::string revision;
    // The project's folder of primary previews; each surface has its own folder below it.
    std::string runtimeDirectory;
  };

  struct DeclaredSource {
    Source source;
    RivuPreviewSurface surface;
  };

  PrimaryPreviewSource(Clock& clock, Platform platform,
                       std::function<std::optional<RivuHostLaunchIdentity>()> identity);

  static bool isGitHubConnected(const RivuRepository& repository);
  // 40 lower-case hexadecimal digits.
  static bool isObjectId(std::string_view revision);
  // What the declaration reader is asked for a project folder.
  static PreviewSurfaceManifestService::Request declarationRequest(
      const RivuFoundationProject& project, const std::string& projectDirectory,
      const RivuRepository& repository);

  QCoro::Task<Layout> resolvePrimaryLayout(RivuFoundationProject project,
                                           RivuRepository repository) const;
  // A copy carrying a freshly minted credential as the remote's authorization header.
  QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticatedDescriptor(
      RivuRepositoryMaterializationDescriptor descriptor, RivuHostLaunchIdentity identity,
      RivuFoundationProject project, RivuRepository repository) const;
  // Materialises the managed main lane at the default branch's tip.
  QCoro::Task<Source> resolvePrimarySource(RivuFoundationProject project,
                                           RivuRepository repository) const;
  // The main lane as it already is, for reusing a running preview; nothing is fetched into the
  // lane and nothing is published.
  QCoro::Task<DeclaredSource> resolveExistingDeclaredPrimarySource(RivuFoundationProject project,
                                                                   RivuRepository repository) const;
  // Fails with RuntimeAdapterException "preview_surface_missing" or
  // "preview_surface_count_invalid".
  static QCoro::Task<RivuPreviewSurface> readDeclaredPrimarySurface(RivuFoundationProject project,
                                                                    std::string projectDirectory,
                                                                    RivuRepository repository);
  // Sorted by id; empty without a declaration. The declaration's failures propagate.
  static QCoro::Task<std::vector<RivuPreviewSurface>> resolveCandidateSurfaces(
      RivuRepositoryMaterializationDescriptor lane, RivuFoundationProject project,
      RivuRepository repository);
  // True only when the server's default tip is known here and lacks the declaration; never fails.
  QCoro::Task<bool> primaryPreviewUndeclared(RivuFoundationProject project,
                                             RivuRepository repository) const;

  // The project's folder of primary previews inside the lane's cache folder.
  static std::string runtimeDirectoryOf(const RivuRepositoryMaterializationDescriptor& descriptor,
                                        const std::string& projectId);

 private:
  const Platform& platform() const;

  Clock& m_clock;
  Platform m_platform;
  std::function<std::optional<RivuHostLaunchIdentity>()> m_identity;
};

}  // namespace trevix
