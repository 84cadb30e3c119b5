/*
 * Waits for a swap of the window that is current at the call: both public waits go through
 * nextSwap(), but endOfFrame() swallows the timeout while rasterizedFrame() passes it on.
 */
#include "quick_window_frames.h"

#include "base/async/future.h"
#include "base/async/timeout.h"

#include <QtQuick/QQuickWindow>

#include <utility>

namespace trevix {

QuickWindowFrames::QuickWindowFrames(std::function<QQuickWindow*()> window, Clock& clock)
    : m_window(std::move(window)), m_clock(clock) {}

QCoro::Task<void> QuickWindowFrames::nextSwap(QQuickWindow* window, Duration limit) {
  Completer<void> swapped;
  // Connected before update(), so the swap asked for cannot be missed; the context object brings a
  // swap signalled on the render thread back to its own thread.
  const QMetaObject::Connection connection = QObject::connect(
      window, &QQuickWindow::frameSwapped, m_context.get(), [swapped] { swapped.tryComplete(); },
      Qt::SingleShotConnection);
  window->update();
  std::exception_ptr failure;
  try {
    co_await withTimeout(m_clock, limit, swapped.future());
  } catch (...) {
    // Kept so that the connection is cut on failure too, then rethrown.
    failure = std::current_exception();
  }
  QObject::disconnect(connection);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> QuickWindowFrames::endOfFrame(Duration limit) {
  QQuickWindow* window = m_window ? m_window() : nullptr;
  if (!window || !window->isExposed()) co_return;
  try {
    co_await nextSwap(window, limit);
  } catch (const TimedOut&) {
    // A frame that does not come holds nothing back.
  }
}

QCoro::Task<void> QuickWindowFrames::rasterizedFrame(Duration limit) {
  QQuickWindow* window = m_window ? m_window() : nullptr;
  if (!window) {
    // Nothing can draw: the wait only runs out.
    const Completer<void> never;
    // Ends by throwing TimedOut, so a null window never reaches nextSwap().
    co_await withTimeout(m_clock, limit, never.future());
  }
  co_await nextSwap(window, limit);
}

}  // namespace trevix
