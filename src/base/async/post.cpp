#include "base/async/post.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <utility>

namespace trevix {

// A zero-delay single shot is a queued call on the calling thread's loop, not a timer.
void post(std::function<void()> work) {
  QTimer::singleShot(0, std::move(work));
}

void post(QObject* context, std::function<void()> work) {
  QTimer::singleShot(0, context, std::move(work));
}

void AfterCurrentEvent::await_suspend(std::coroutine_handle<> waiter) {
  std::function<void()> resume = m_resume.arm(waiter);
  if (m_context) {
    post(m_context, std::move(resume));
  } else {
    post(std::move(resume));
  }
}

void drainPostedEvents() {
  for (int round = 0; round < 8; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace trevix
