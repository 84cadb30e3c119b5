/*
 * Serves a preview surface's browser verification from a cache, or from one backend call that
 * concurrent callers share. verify() checks the cache first, then joins or starts the call, and
 * stores the result only if the service still exists when the call ends.
 */
#include "preview/gateway/preview_browser_verification_service.h"

#include "base/async/launch.h"
#include "base/clock.h"

namespace trevix {

std::shared_ptr<PreviewBrowserVerificationService> PreviewBrowserVerificationService::create(
    Clock& clock, std::shared_ptr<RivuLivePreviewGateway> gateway, std::string organizationId,
    std::string projectId, std::string surfaceId) {
  return std::shared_ptr<PreviewBrowserVerificationService>(
      new PreviewBrowserVerificationService(clock, std::move(gateway), std::move(organizationId),
                                            std::move(projectId), std::move(surfaceId)));
}

PreviewBrowserVerificationService::PreviewBrowserVerificationService(
    Clock& clock, std::shared_ptr<RivuLivePreviewGateway> gateway, std::string organizationId,
    std::string projectId, std::string surfaceId)
    : m_clock(clock),
      m_gateway(std::move(gateway)),
      m_organizationId(std::move(organizationId)),
      m_projectId(std::move(projectId)),
      m_surfaceId(std::move(surfaceId)) {}

QCoro::Task<Value> PreviewBrowserVerificationService::verify() {
  const auto guard = weakGuard(this);
  // With exactly 300 s left the cached value is already too old; with 301 s it is used.
  if (m_cached && m_cached->expireTime - m_clock.now() > kReuseMargin) {
    co_return m_cached->toMap();
  }
  if (!m_inProgress) {
    m_inProgress = toFuture<RivuPreviewBrowserVerification>(
        m_gateway->verifyBrowser(m_organizationId, m_projectId, m_surfaceId));
  }
  // A copy, because the member may be reset, or the service destroyed, while this caller waits.
  const Future<RivuPreviewBrowserVerification> call = *m_inProgress;
  std::exception_ptr failure;
  std::optional<RivuPreviewBrowserVerification> verification;
  try {
    verification = co_await call;
  } catch (...) {
    failure = std::current_exception();
  }
  if (const auto self = guard.lock()) {
    // The first waiter to resume clears the call. The comparison keeps a later one from clearing a
    // newer call that was started in between.
    if (self->m_inProgress && *self->m_inProgress == call) self->m_inProgress.reset();
    if (verification) self->m_cached = verification;
  }
  // A failure reaches the callers that shared the call but is not cached, so the next verify()
  // asks the backend again.
  if (failure) std::rethrow_exception(failure);
  co_return verification->toMap();
}

}  // namespace trevix
