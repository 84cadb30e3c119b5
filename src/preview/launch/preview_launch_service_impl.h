#pragma once

// The account's Preview launching: the opening phases of each project as one stream per project,
// and the report of a failed opening to the project's conversation, where the backend leaves the
// guidance a user can act on. Only a machine that hosts reports, and never a host that is merely
// unavailable.
//
// Lifetime: made by the account bindings through the program's composition and closed with the
// account; its reports copy what they use and outlive it. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "models/rivu_live_preview_request.h"
#include "preview/launch/preview_launch_issue_resolver.h"
#include "shell/features/preview_launch_service.h"

#include <map>
#include <memory>
#include <string>

namespace trevix {

class DebugLog;
class PreviewLaunchAccess;
class RivuProjectConversationGatewayImpl;
struct RivuFoundationProject;

class PreviewLaunchServiceImpl final : public PreviewLaunchService {
 public:
  struct Services {
    std::shared_ptr<PreviewLaunchAccess> adapter;
    std::shared_ptr<RivuProjectConversationGatewayImpl> conversations;
    std::string accountId;
    std::shared_ptr<DebugLog> log;
  };

  explicit PreviewLaunchServiceImpl(Services services);
  ~PreviewLaunchServiceImpl() override;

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
  Services m_services;
  std::map<std::string, StreamController<std::string>> m_openings;
};

}  // namespace trevix
