#pragma once

// An engine's frames over the window its views are shown in now (none while they are shown in
// none): the end of a frame is the window's next swap after an update was asked for; a window
// that is not exposed draws nothing, so that wait ends at once.
//
// Lifetime: held by std::shared_ptr by the services that wait; a wait is awaited by its caller,
// which keeps the frames alive; a swap after the wait ended reaches nothing. The clock must
// outlive it. Runs on the engine's loop.

#include "preview/runtime/preview_engine_frames.h"

#include <QtCore/QObject>

#include <functional>
#include <memory>

class QQuickWindow;

namespace trevix {

class Clock;

class QuickWindowFrames final : public PreviewEngineFrames {
 public:
  QuickWindowFrames(std::function<QQuickWindow*()> window, Clock& clock);

  QCoro::Task<void> endOfFrame(Duration limit) override;
  QCoro::Task<void> rasterizedFrame(Duration limit) override;

 private:
  // The next swap of the window, asked for now; fails with TimedOut after `limit`.
  QCoro::Task<void> nextSwap(QQuickWindow* window, Duration limit);

  std::function<QQuickWindow*()> m_window;
  Clock& m_clock;
  // The connections of the waits: they go with the frames.
  std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

}  // namespace trevix
