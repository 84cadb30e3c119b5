#pragma once

// When a started web runtime really serves its page: its readiness address answers with
// success, the listener that answers accepts connections from this machine only, and a release
// build of the toolkit serves its compiled scripts; only then is the gateway told that clients
// may see the app. Also the reload that brings a running runtime to a new revision in place.
//
// Lifetime: a member of the adapter's front, over its core; its tasks are awaited by the
// adapter's caller and end early when the instance is stopped.

#include "base/async/cancellation.h"
#include "base/time.h"
#include "preview/adapters/runtime_handle.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace trevix {

struct WebRuntimeSession;

namespace internal {

class WebRuntimeCore;

class WebRuntimeReadiness {
 public:
  static constexpr Duration kAttemptLimit = std::chrono::seconds(2);
  static constexpr Duration kRetryPause = std::chrono::milliseconds(250);
  static constexpr Duration kReloadReadiness = std::chrono::seconds(5);
  static constexpr Duration kReleaseReloadAnswer = std::chrono::seconds(600);
  static constexpr Duration kDebugReloadAnswer = std::chrono::seconds(30);

  explicit WebRuntimeReadiness(WebRuntimeCore& core) : m_core(core) {}

  QCoro::Task<void> waitUntilReady(RuntimeHandle handle, Duration timeout);
  QCoro::Task<void> reload(RuntimeHandle handle);
  QCoro::Task<void> waitForServer(std::shared_ptr<WebRuntimeSession> session, Duration allowed);
  // "web_non_loopback_listener" unless every listener of the port is bound to loopback.
  QCoro::Task<void> verifyLoopbackListener(int port, std::string instanceId);

 private:
  QCoro::Task<void> waitForAppStart(std::shared_ptr<WebRuntimeSession> session, Instant deadline);
  QCoro::Task<void> attempt(std::shared_ptr<WebRuntimeSession> session, std::string readyUri,
                            Instant deadline, CancellationToken stopped);
  void markReady(WebRuntimeSession& session, const RuntimeHandle& handle);

  WebRuntimeCore& m_core;
};

}  // namespace internal
}  // namespace trevix
