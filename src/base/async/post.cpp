#include "base/async/post.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtCore/QThreadPool>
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

void finishPendingWork() {
  // Bounds the whole wait: work stuck on the pool must not hang the program's exit.
  const QDeadlineTimer deadline(10'000);
  for (int round = 0; round < 8; ++round) {
    // Pool work queues its results here, so it ends first. Waiting also ends the pool's parked
    // threads while the libraries they used (OpenSSL's per-thread state) can still free what each
    // thread holds: at exit, the libraries' own cleanup may run before the pool's.
    QThreadPool::globalInstance()->waitForDone(static_cast<int>(deadline.remainingTime()));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace trevix
