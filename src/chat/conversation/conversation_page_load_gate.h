#pragma once

// Lets one older-page load run at a time: a request made while one is in flight joins it rather
// than queuing behind it. Owned by the chat provider; runs on its loop. The operation started
// must keep what it uses alive itself (it holds a WeakGuard of its owner).

#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace trevix {

class ConversationPageLoadGate {
 public:
  // The future of the load in flight, or of `operation`, started at once.
  Future<void> serialize(const std::function<QCoro::Task<void>()>& operation) {
    if (*m_inFlight && !(*m_inFlight)->isDone()) return **m_inFlight;
    Future<void> started = toFuture<void>(operation());
    if (started.isDone()) return started;
    *m_inFlight = started;
    started.whenDone([slot = std::weak_ptr(m_inFlight), started] {
      // Cleared only when the finished load is still the one held.
      const auto held = slot.lock();
      if (held && *held && **held == started) held->reset();
    });
    return started;
  }

 private:
  std::shared_ptr<std::optional<Future<void>>> m_inFlight =
      std::make_shared<std::optional<Future<void>>>();
};

}  // namespace trevix
