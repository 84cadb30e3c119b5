#pragma once

// The camera views' numbers as plain functions and small state holders: the panel's height, the
// preview's cover fitting and the mapping of a tap to the camera image, the focus ring's taps
// and its 900 ms on the Clock, the pinch's zoom, and the lifecycle's suspend and resume.

#include "base/async/future.h"
#include "base/clock.h"

#include <QtCore/QPointF>
#include <QtCore/QSizeF>

#include <functional>
#include <memory>
#include <optional>

namespace trevix {

namespace CameraViewValues {
// The screen height times 0.58, within 420 to 640.
double panelHeightFor(double screenHeight);
}  // namespace CameraViewValues

// The preview laid out to cover a box: the displayed size (the sensor's landscape size, swapped
// unless the device is in landscape; 1 x 1 while unknown) and its cover scale.
struct CameraPreviewCover {
  QSizeF displayed;
  double scale = 1.0;
  bool known = false;

  static CameraPreviewCover of(QSizeF previewSize, bool landscape, QSizeF box);
  // A point of the surface (both coordinates 0..1 of the box) in the camera image, each 0..1.
  QPointF cameraPointFor(QPointF surfacePoint, QSizeF box) const;
};

// The focus ring of the focus surface: each tap asks for focus; only the newest tap's positive
// answer shows the ring, for 900 ms. Lives on the view's loop; `shown` changes call `onChanged`.
class CameraFocusRing : public std::enable_shared_from_this<CameraFocusRing> {
 public:
  static constexpr Duration kShownFor = std::chrono::milliseconds(900);
  using Focus = std::function<Future<bool>(QPointF)>;

  CameraFocusRing(Clock& clock, std::function<void()> onChanged);
  const std::optional<QPointF>& shown() const { return m_shown; }
  // A tap at `point` (0..1 of the surface).
  void focus(const Focus& focus, QPointF point);

 private:
  Clock& m_clock;
  std::function<void()> m_onChanged;
  std::optional<QPointF> m_shown;
  std::unique_ptr<Timer> m_hide;
  std::uint64_t m_taps = 0;
};

// Pinch zoom: the zoom at the pinch's first two-pointer update, scaled by the pinch since.
class CameraPinchZoom {
 public:
  void reset() { m_base.reset(); }
  // The zoom to ask for, or none (one pointer, a scale that is not finite or not positive).
  std::optional<double> update(int pointerCount, double scale, double currentZoom, double minZoom,
                               double maxZoom);

 private:
  std::optional<double> m_base;
  double m_referenceScale = 1.0;
};

// Suspends the camera when the application leaves the foreground and reopens it on return,
// after the suspension has finished.
class MediaCameraLifecycleState : public std::enable_shared_from_this<MediaCameraLifecycleState> {
 public:
  enum class AppState { resumed, inactive, hidden, paused, detached };
  using Action = std::function<Future<void>()>;

  MediaCameraLifecycleState(Action suspend, Action resume);
  void changed(AppState state);
  bool paused() const { return m_paused; }

 private:
  Action m_suspend;
  Action m_resume;
  bool m_paused = false;
  std::uint64_t m_pauses = 0;
  Future<void> m_pending = Future<void>::ready();
};

}  // namespace trevix
