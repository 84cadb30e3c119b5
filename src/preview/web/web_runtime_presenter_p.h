#pragma once

// The web runtime adapter's presentation and end: the options a running runtime is shown with
// (its public address, viewport and the native window), the window carried over a restart, and
// the stop that closes the windows and the gateway, ends the process, writes the runtime log
// and puts the generated inputs back.
//
// Lifetime: a member of the adapter's front, over its core; its tasks are awaited by the
// adapter's caller.

#include "base/value.h"
#include "preview/adapters/runtime_handle.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace trevix::internal {

class WebRuntimeCore;

class WebRuntimePresenter {
 public:
  static constexpr const char* kRuntimeLog = "web-runtime.log";

  explicit WebRuntimePresenter(WebRuntimeCore& core) : m_core(core) {}

  QCoro::Task<void> configure(RuntimeHandle handle, Value options);
  QCoro::Task<void> stop(RuntimeHandle handle);
  // The window options to carry over a restart: those of a window that is still open.
  QCoro::Task<std::optional<Value>> openWindowOptions(RuntimeHandle handle);

 private:
  WebRuntimeCore& m_core;
};

}  // namespace trevix::internal
