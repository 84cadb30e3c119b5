#pragma once

// The account's Preview launching: opening a project's Preview on this machine when it hosts
// (reusing a running one, else opening it under the host's source-work reservation), the
// address of a hosted preview for an embedded browser, the opening phases of each project as one
// stream per project, and the report of a failed opening to the project's conversation, where the
// backend leaves the guidance a user can act on. Only a machine that hosts reports, and never a
// host that is merely unavailable.
//
// Lifetime: held by std::shared_ptr, made by the account bindings through the program's
// composition and closed with the account; its reports and openings copy what they use and
// outlive it. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "gateway/preview/rivu_live_preview_origin.h"
#include "models/rivu_live_preview_request.h"
#include "models/rivu_repository.h"
#include "preview/launch/preview_launch_issue_resolver.h"
#include "preview/primary/preview_runtime_session.h"
#include "shell/features/preview_launch_service.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class PlatformPreviewClientConnections;
class PreviewBrowserOrigin;
class PreviewHostImpl;
class PreviewLaunchAccess;
class RemotePreviewService;
class RivuLivePreviewGateway;
class RivuPreviewSurfaceGateway;
class RivuProjectConversationGatewayImpl;
struct RivuFoundationProject;

class PreviewLaunchServiceImpl final
    : public PreviewLaunchService,
      public std::enable_shared_from_this<PreviewLaunchServiceImpl> {
 public:
  struct Services {
    std::shared_ptr<PreviewLaunchAccess> adapter;
    std::shared_ptr<RivuProjectConversationGatewayImpl> conversations;
    std::string accountId;
    std::shared_ptr<DebugLog> log;
    // The account's preview host, asked on each use; none where this process runs no previews.
    std::function<std::shared_ptr<PreviewHostImpl>()> host;
    // The organization's project records as the backend holds them now; none reads nothing.
    std::function<QCoro::Task<std::vector<RivuFoundationProject>>(std::string organizationId)>
        projects;
    // Another machine's live preview: the backend's live previews and surfaces, the clock of
    // their waits (must outlive the service), the browser profiles' stable origins, the relay's
    // domain, and the desktop's opener of links in the external browser.
    std::shared_ptr<RivuLivePreviewGateway> livePreviews{};
    std::shared_ptr<RivuPreviewSurfaceGateway> surfaces{};
    Clock* clock = nullptr;
    std::shared_ptr<PreviewBrowserOrigin> browserOrigins{};
    RivuLivePreviewSettings liveSettings{};
    std::function<QCoro::Task<void>(std::string address)> openExternally{};
  };

  explicit PreviewLaunchServiceImpl(Services services);
  ~PreviewLaunchServiceImpl() override;

  // Opens the project's declared Preview on this machine while it hosts, else its live preview
  // link in the external browser; `onPhase` receives each phase. Fails with what the host or the
  // backend raises (RuntimeAdapterException, state errors).
  QCoro::Task<void> openProjectPreview(RivuFoundationProject project,
                                       std::optional<RivuRepository> repository,
                                       PreviewStartupReporter onPhase,
                                       bool presentLocalWindow = true);
  // The hosted preview's address for an embedded browser, opened without a local window, with
  // the project's organization and id in its query; on a machine that does not host, the address
  // of the client gateway that shows the hosting machine's live preview.
  QCoro::Task<std::string> createEmbeddedProjectPreviewLink(
      RivuFoundationProject project, std::optional<RivuRepository> repository);
  // A link a phone's browser opens.
  QCoro::Task<std::string> createProjectPreviewLink(RivuFoundationProject project,
                                                    std::optional<RivuRepository> repository);
  // The local address of the client gateway to the hosting machine's live preview.
  QCoro::Task<std::string> openClientPreview(RivuFoundationProject project);
  // Closes the client gateways and stops every live preview of the project.
  QCoro::Task<void> stopProjectPreviewLink(RivuFoundationProject project);
  // The asking side over the backend; remoteFor also reports its phases to the project's stream.
  std::shared_ptr<RemotePreviewService> remote() const;
  std::shared_ptr<RemotePreviewService> remoteFor(const std::string& projectId);

  // The project's record as the backend holds it now; a state error when it is not there.
  QCoro::Task<RivuFoundationProject> foundationProject(std::string organizationId,
                                                       std::string projectId) const;

  // One broadcast stream of phase names per project, made on the first request and kept.
  Stream<std::string> observeOpening(const std::string& projectId);
  // Dropped for a project whose stream was never requested.
  void reportOpening(const std::string& projectId, std::string phase);
  // A local opening's phase by its name, ready as "loadingPage".
  void reportStartupPhase(const std::string& projectId, RivuPreviewStartupPhase phase);

  QCoro::Task<void> reportProjectPreviewLaunchIssue(PreviewLaunchIssue issue,
                                                    RivuFoundationProject project);
  // Fails with the backend's error, logged, when the guidance could not be recorded.
  QCoro::Task<void> reportProjectPreviewLaunchFailure(PreviewLaunchFailure failure,
                                                      RivuFoundationProject project);

  QCoro::Task<void> close() override;

 private:
  std::shared_ptr<RemotePreviewService> remoteReporting(std::function<void(std::string)> onPhase)
      const;

  Services m_services;
  std::map<std::string, StreamController<std::string>> m_openings;
  std::shared_ptr<PlatformPreviewClientConnections> m_clients;
};

}  // namespace trevix
