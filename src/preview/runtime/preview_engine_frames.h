#pragma once

// The frames of one engine's views, as the preview code waits for them: the end of the frame
// being drawn, and a frame that reached its window. The engine's host provides them over its
// window; an engine that draws nothing ends the first wait at once and fails the second.
//
// Lifetime: held by std::shared_ptr by the services that wait; a wait is awaited by its caller,
// which keeps the frames alive until it ends. Runs on the engine's loop.

#include "base/time.h"

#include <qcoro/qcorotask.h>

namespace trevix {

class PreviewEngineFrames {
 public:
  virtual ~PreviewEngineFrames() = default;

  // After the next frame has been drawn; at once when the engine's views draw none now. Never
  // waits longer than `limit`, and never fails.
  virtual QCoro::Task<void> endOfFrame(Duration limit) = 0;
  // Asks for a frame and completes once one has been drawn; fails with TimedOut after `limit`.
  virtual QCoro::Task<void> rasterizedFrame(Duration limit) = 0;
};

}  // namespace trevix
