/*
 * Handles the part of a future that does not depend on its value type: completion, the error and
 * the waiting callbacks. A value must be stored before finish is called, since waiters resume
 * inside it and may read the result at once.
 */
#include "base/async/future.h"

#include "base/error.h"

#include <QtCore/QDebug>

namespace trevix::internal {

void FutureCore::whenDone(std::function<void()> callback) {
  if (m_done) {
    callback();
    return;
  }
  m_callbacks.push_back(std::move(callback));
}

bool FutureCore::finish(std::exception_ptr error) {
  if (m_done) return false;
  // Set ahead of the callbacks, so that a whenDone made by one of them runs inline instead of
  // being queued with nobody left to call it.
  m_done = true;
  m_error = std::move(error);
  // Taken out first: a callback may register more (they run at once) or drop the last reference.
  auto callbacks = std::move(m_callbacks);
  m_callbacks.clear();
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (...) {
      qWarning().noquote() << QString::fromStdString(
          "Trevix Rivu could not notify a waiter of a future: " +
          describeException(std::current_exception()));
    }
  }
  return true;
}

void FutureCore::throwAlreadyCompleted() {
  throw Error("already_completed", "This result was already completed.");
}

std::exception_ptr FutureCore::abandonedError() {
  return std::make_exception_ptr(
      Error("abandoned", "The work was abandoned before it produced a result."));
}

void FutureCore::throwNotDone() {
  throw Error("invalid_state", "This result is not available yet.");
}

}  // namespace trevix::internal
