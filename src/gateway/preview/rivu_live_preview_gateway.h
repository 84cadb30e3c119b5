#pragma once

// All backend traffic of live previews, for both sides: the user's device asks for a preview,
// watches it, makes links and accesses and stops it; the host claims the request, reports its
// start-up, the surface, readiness or failure, and redeems the capabilities browsers bring.
// Every failure is a RivuFoundationException under the operation's label.

#include "base/async/stream.h"
#include "base/time.h"
#include "base/value.h"
#include "models/rivu_live_preview_request.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct RivuLivePreviewHostChoice {
  std::string hostId{};  // empty when missing
  std::optional<std::string> displayName{};
  std::optional<std::string> platform{};
  std::optional<std::string> lastSeenAtIso8601{};

  static RivuLivePreviewHostChoice fromMap(const Value& map);
};

struct RivuLivePreviewRequestResult {
  bool selectionRequired = false;  // the user must choose one of eligibleHosts and ask again
  std::vector<RivuLivePreviewHostChoice> eligibleHosts{};
  std::optional<RivuLivePreviewRequest> request{};  // the created or reused request
};

struct RivuLivePreviewAccess {
  std::string requestId{};
  std::string capability{};
  std::string bootstrapUrl{};
  std::string expiresAtIso8601{};
};

struct RivuPreviewBrowserVerification {
  std::string token{};
  Instant expireTime{};

  // {"token", "expireTimeMillis"} for the preview browser (milliseconds, rounded down).
  Value toMap() const;
};

// What `request` asks for; blank host and surface ids are left out.
struct RivuLivePreviewAsk {
  std::optional<std::string> hostId{};
  std::string idempotencyKey{};
  bool keepAlive = true;
  std::string organizationId{};
  std::string projectId{};
  std::optional<std::string> surfaceId{};
};

struct RivuLivePreviewReady {
  std::string publicUrl{};
  std::string relaySessionId{};
  std::string requestId{};
  std::string sourceRevision{};
};

class RivuLivePreviewGateway {
 public:
  virtual ~RivuLivePreviewGateway() = default;

  // The host's feed (both given) or the user's own newest requests (both empty).
  virtual Stream<std::vector<RivuLivePreviewRequest>> observeRequests(
      std::string hostId, std::string hostSessionId) = 0;
  virtual Stream<std::optional<RivuLivePreviewRequest>> observeRequest(std::string requestId) = 0;
  virtual QCoro::Task<std::optional<RivuLivePreviewRequest>> findReadyRequest(
      std::optional<std::string> hostId, std::string organizationId, std::string projectId,
      std::string surfaceId) = 0;
  virtual QCoro::Task<std::vector<RivuLivePreviewRequest>> readProjectRequestPage(
      std::string organizationId, std::string projectId,
      std::optional<std::string> afterRequestId) = 0;

  virtual QCoro::Task<RivuLivePreviewRequestResult> request(RivuLivePreviewAsk ask) = 0;
  virtual QCoro::Task<std::string> createLink(std::string requestId) = 0;
  virtual QCoro::Task<RivuLivePreviewAccess> createAccess(std::string requestId) = 0;
  // The user's stop without an identity, the host's with one.
  virtual QCoro::Task<RivuLivePreviewRequest> stop(
      std::string requestId, std::optional<RivuHostLaunchIdentity> identity) = 0;
  virtual QCoro::Task<RivuPreviewBrowserVerification> verifyBrowser(std::string organizationId,
                                                                    std::string projectId,
                                                                    std::string surfaceId) = 0;

  virtual QCoro::Task<RivuLivePreviewRequest> claim(RivuHostLaunchIdentity identity,
                                                    std::string requestId) = 0;
  virtual QCoro::Task<void> reportProgress(RivuHostLaunchIdentity identity, std::string phase,
                                           std::string requestId) = 0;
  virtual QCoro::Task<RivuLivePreviewRequest> reportSurfaceDiscovered(
      RivuHostLaunchIdentity identity, std::string requestId, std::string surfaceId) = 0;
  virtual QCoro::Task<RivuLivePreviewRequest> reportReady(RivuHostLaunchIdentity identity,
                                                          RivuLivePreviewReady ready) = 0;
  virtual QCoro::Task<RivuLivePreviewRequest> reportFailure(std::string failureCode,
                                                            std::string failureMessage,
                                                            RivuHostLaunchIdentity identity,
                                                            std::string requestId) = 0;
  // Whether the backend spent the capability for this launch's relay session.
  virtual QCoro::Task<bool> redeemAccess(std::string capability, RivuHostLaunchIdentity identity,
                                         std::string relaySessionId) = 0;
};

}  // namespace trevix
