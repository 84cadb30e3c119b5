#pragma once

// The live preview gateway over the request documents of the signed-in account and the
// live-preview callables.
//
// Lifetime: held by std::shared_ptr by the preview services that made it; it owns two maps of
// shared request streams (no linger: a backend listener closes as soon as its last listener
// leaves). Calls copy the services they use before their first suspension, so a call in flight
// finishes after the gateway is dropped; streams handed out end with it. Runs on the engine's
// event loop.

#include "backend/api/backend_value.h"
#include "gateway/core/rivu_shared_replay_stream.h"
#include "gateway/preview/rivu_live_preview_gateway.h"
#include "gateway/preview/rivu_live_preview_origin.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class Backend;
class Clock;
class RivuReadTelemetry;

class RivuLivePreviewGatewayImpl final : public RivuLivePreviewGateway {
 public:
  static constexpr std::string_view kInvalidResponse =
      "The live Preview backend returned an invalid response.";
  static constexpr std::size_t kReuseLimit = 10;
  static constexpr std::size_t kFeedLimit = 10;
  static constexpr std::size_t kProjectPageSize = 50;

  // The clock must outlive the gateway.
  static std::shared_ptr<RivuLivePreviewGatewayImpl> create(
      std::shared_ptr<Backend> backend, Clock& clock, std::shared_ptr<RivuReadTelemetry> telemetry,
      RivuLivePreviewSettings settings = {});
  RivuLivePreviewGatewayImpl(std::shared_ptr<Backend> backend, Clock& clock,
                             std::shared_ptr<RivuReadTelemetry> telemetry,
                             RivuLivePreviewSettings settings = {});
  ~RivuLivePreviewGatewayImpl() override;

  // The failure of `operation` for any error: see the header of the gateway.
  static std::exception_ptr exceptionFor(const std::exception_ptr& error, std::string operation);
  // A request document's map with the text twins of its server timestamps filled in.
  static Value requestDocument(const std::string& id, const DocumentData& data);
  // The answer's "request" when it is complete enough to act on, else none.
  static std::optional<RivuLivePreviewRequest> requestFrom(const Value& answer);

  Stream<std::vector<RivuLivePreviewRequest>> observeRequests(std::string hostId,
                                                              std::string hostSessionId) override;
  Stream<std::optional<RivuLivePreviewRequest>> observeRequest(std::string requestId) override;
  QCoro::Task<std::optional<RivuLivePreviewRequest>> findReadyRequest(
      std::optional<std::string> hostId, std::string organizationId, std::string projectId,
      std::string surfaceId) override;
  QCoro::Task<std::vector<RivuLivePreviewRequest>> readProjectRequestPage(
      std::string organizationId, std::string projectId,
      std::optional<std::string> afterRequestId) override;

  QCoro::Task<RivuLivePreviewRequestResult> request(RivuLivePreviewAsk ask) override;
  QCoro::Task<std::string> createLink(std::string requestId) override;
  QCoro::Task<RivuLivePreviewAccess> createAccess(std::string requestId) override;
  QCoro::Task<RivuLivePreviewRequest> stop(std::string requestId,
                                           std::optional<RivuHostLaunchIdentity> identity) override;
  QCoro::Task<RivuPreviewBrowserVerification> verifyBrowser(std::string organizationId,
                                                            std::string projectId,
                                                            std::string surfaceId) override;

  QCoro::Task<RivuLivePreviewRequest> claim(RivuHostLaunchIdentity identity,
                                            std::string requestId) override;
  QCoro::Task<void> reportProgress(RivuHostLaunchIdentity identity, std::string phase,
                                   std::string requestId) override;
  QCoro::Task<RivuLivePreviewRequest> reportSurfaceDiscovered(RivuHostLaunchIdentity identity,
                                                              std::string requestId,
                                                              std::string surfaceId) override;
  QCoro::Task<RivuLivePreviewRequest> reportReady(RivuHostLaunchIdentity identity,
                                                  RivuLivePreviewReady ready) override;
  QCoro::Task<RivuLivePreviewRequest> reportFailure(std::string failureCode,
                                                    std::string failureMessage,
                                                    RivuHostLaunchIdentity identity,
                                                    std::string requestId) override;
  QCoro::Task<bool> redeemAccess(std::string capability, RivuHostLaunchIdentity identity,
                                 std::string relaySessionId) override;

 private:
  // The signed-in account, trimmed; "unauthenticated" under "live-preview" otherwise.
  std::string currentAccountId() const;

  std::shared_ptr<Backend> m_backend;
  Clock& m_clock;
  std::shared_ptr<RivuReadTelemetry> m_telemetry;
  RivuLivePreviewSettings m_settings;
  RivuSharedReplayStreams<std::vector<RivuLivePreviewRequest>> m_feeds;
  RivuSharedReplayStreams<std::optional<RivuLivePreviewRequest>> m_requests;
};

}  // namespace trevix
