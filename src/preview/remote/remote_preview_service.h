#pragma once

// The asking side of live previews: makes sure a hosting machine serves the project's browser
// surface (reusing a ready request or creating one and watching it until ready), hands out a
// link for a phone browser or an access for this machine's remote connection, and stops every
// live preview of a project. Everything it knows lives in the backend.
//
// Lifetime: short-lived, held by std::shared_ptr (create) by the launch service; every operation
// is a task its caller awaits and keeps the service until it ends. The gateways and the clock
// must outlive the calls. Runs on the engine's event loop.

#include "base/time.h"
#include "gateway/preview/rivu_live_preview_gateway.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class RivuPreviewSurfaceGateway;
struct RivuFoundationProject;

class RemotePreviewService : public std::enable_shared_from_this<RemotePreviewService> {
 public:
  using PhaseReporter = std::function<void(const std::string& phase)>;

  static constexpr Duration kReadyWait = std::chrono::seconds(720);
  static constexpr std::size_t kStopPageSize = 50;

  struct Services {
    std::shared_ptr<RivuLivePreviewGateway> livePreviews;
    std::shared_ptr<RivuPreviewSurfaceGateway> surfaces;
    Clock* clock = nullptr;
    PhaseReporter onPhase{};
  };

  static std::shared_ptr<RemotePreviewService> create(Services services);

  // A request of the project in state ready: a reusable one unless `refresh`, else a new one.
  QCoro::Task<RivuLivePreviewRequest> readyRequest(std::optional<std::string> hostId,
                                                   RivuFoundationProject project,
                                                   bool refresh = false);
  QCoro::Task<std::string> createLink(RivuFoundationProject project,
                                      std::optional<std::string> hostId = std::nullopt);
  QCoro::Task<RivuLivePreviewAccess> createAccess(RivuFoundationProject project, bool refresh);
  // Asks every active request of the project to stop, page after page.
  QCoro::Task<void> stop(RivuFoundationProject project);

  // Whether a backend refusal of a link or access asks for a fresh request.
  static bool asksForFreshRequest(std::exception_ptr error);

 private:
  explicit RemotePreviewService(Services services);

  void report(const std::string& phase) const;
  QCoro::Task<std::optional<std::string>> browserSurfaceId(RivuFoundationProject project);
  QCoro::Task<RivuLivePreviewRequest> createRequest(std::optional<std::string> hostId,
                                                    RivuFoundationProject project,
                                                    std::optional<std::string> surfaceId);
  QCoro::Task<RivuLivePreviewRequest> watchUntilSettled(RivuLivePreviewRequest request);
  [[noreturn]] static void failWith(const RivuLivePreviewRequest& request);

  Services m_services;
};

}  // namespace trevix
