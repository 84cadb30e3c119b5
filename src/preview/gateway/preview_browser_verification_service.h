#pragma once

// The short-lived browser verification of one preview surface, which the loopback gateway hands
// to pages of its own origin: obtained from the backend, cached while it has more than 300 s to
// live, one backend call at a time.
//
// Lifetime: held by std::shared_ptr by the web runtime that made it; the call in progress holds
// only a weak guard, and concurrent callers share it. The gateway and the clock must outlive it.

#include "base/async/future.h"
#include "base/value.h"
#include "gateway/preview/rivu_live_preview_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;

class PreviewBrowserVerificationService
    : public std::enable_shared_from_this<PreviewBrowserVerificationService> {
 public:
  static constexpr Duration kReuseMargin = std::chrono::seconds(300);

  static std::shared_ptr<PreviewBrowserVerificationService> create(
      Clock& clock, std::shared_ptr<RivuLivePreviewGateway> gateway, std::string organizationId,
      std::string projectId, std::string surfaceId);

  // {"token", "expireTimeMillis"}
  QCoro::Task<Value> verify();

 private:
  PreviewBrowserVerificationService(Clock& clock, std::shared_ptr<RivuLivePreviewGateway> gateway,
                                    std::string organizationId, std::string projectId,
                                    std::string surfaceId);

  Clock& m_clock;
  std::shared_ptr<RivuLivePreviewGateway> m_gateway;
  std::string m_organizationId;
  std::string m_projectId;
  std::string m_surfaceId;
  std::optional<RivuPreviewBrowserVerification> m_cached;
  std::optional<Future<RivuPreviewBrowserVerification>> m_inProgress;
};

}  // namespace trevix
