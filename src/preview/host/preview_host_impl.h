#pragma once

// The one object through which the application reaches the preview work that runs on this
// machine: the primary previews of its projects, the address of a running one, and while it
// hosts, the live previews it serves to phones and other machines. Made by the account's host
// side only where this process may run local work.
//
// Lifetime: held by std::shared_ptr (create) by the host side's preview adapter; shutdown ends
// the primary previews and waits, dispose begins that without waiting. Its operations are tasks
// their callers await and keep the host until they end. Runs on the engine's event loop.

#include "platform/host/rivu_host_launch_identity.h"
#include "preview/gateway/io_local_preview_gateway.h"
#include "preview/primary/foundation_primary_preview_coordinator.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class DebugLog;
class LivePreviewCoordinator;
class PreviewRelayConnector;
class RivuFoundationGateway;

class PreviewHostImpl : public std::enable_shared_from_this<PreviewHostImpl> {
 public:
  // What live previews for other devices are served with; without them none are.
  struct LiveServices {
    Clock* clock = nullptr;  // must outlive the host
    std::shared_ptr<RivuFoundationGateway> foundation;
    std::shared_ptr<RivuLivePreviewGateway> livePreviews;
    // A new quick-tunnel relay connector for each host session.
    std::function<std::shared_ptr<PreviewRelayConnector>()> connectors;
    LocalPreviewGatewayServices gateways{};
    std::shared_ptr<DebugLog> log;
  };

  static std::shared_ptr<PreviewHostImpl> create(
      FoundationPrimaryPreviewCoordinator::Collaborators collaborators,
      RuntimeAdapterRegistry registry, std::optional<LiveServices> live = std::nullopt);

  const std::shared_ptr<FoundationPrimaryPreviewCoordinator>& primary() const { return m_primary; }

  // Serves the launch's live preview requests from now on (again after a stop).
  void startLivePreviews(RivuHostLaunchIdentity identity);
  // Ends every live preview this machine serves and waits for it.
  QCoro::Task<void> stopLivePreviews();
  const std::shared_ptr<LivePreviewCoordinator>& livePreviews() const { return m_live; }
  QCoro::Task<void> advanceManagedMain(RivuRepositoryMaterializationDescriptor descriptor,
                                       RivuFoundationProject project, RivuRepository repository,
                                       std::string revision);
  QCoro::Task<std::vector<RivuPreviewSurface>> resolveCandidateSurfaces(
      RivuRepositoryMaterializationDescriptor lane, RivuFoundationProject project,
      RivuRepository repository);
  QCoro::Task<bool> primaryPreviewUndeclared(RivuFoundationProject project,
                                             RivuRepository repository);
  // True when a running primary preview served the opening.
  QCoro::Task<bool> openReusableDeclaredPrimaryPreview(
      FoundationPrimaryPreviewCoordinator::DeclaredOpening opening);
  QCoro::Task<void> openDeclaredPrimaryPreview(
      FoundationPrimaryPreviewCoordinator::DeclaredOpening opening);
  // The address of the project's one running primary preview, with its browser profile; none
  // while it starts, without one, or with two.
  std::optional<std::string> currentProjectPreviewUri(const RivuFoundationProject& project) const;
  QCoro::Task<void> shutdown();
  void dispose();

  // The persistent browser profile of one project surface: the SHA-256 of each id's UTF-8 length,
  // ":" and the id, written as a UUID.
  static std::string previewProfile(std::string_view organizationId, std::string_view projectId,
                                    std::string_view surfaceId);

 private:
  PreviewHostImpl(std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary,
                  std::optional<LiveServices> liveServices);

  std::shared_ptr<FoundationPrimaryPreviewCoordinator> m_primary;
  std::optional<LiveServices> m_liveServices;
  std::shared_ptr<LivePreviewCoordinator> m_live;
};

}  // namespace trevix
