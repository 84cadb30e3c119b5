#pragma once

#include <QtCore/QMetaObject>
#include <QtCore/QObject>

#include <coroutine>

namespace trevix::internal {

// Resumes the awaiting coroutine from the event loop, after the events already queued. When
// `context` is destroyed first, the coroutine is never resumed: its owner is gone.
struct NextTurn {
  QObject* context;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    QMetaObject::invokeMethod(
        context, [handle] { handle.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

}  // namespace trevix::internal
