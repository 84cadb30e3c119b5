#pragma once

// How the sketch's chat thread, pulled over the sketch as a translucent overlay, is dismissed: by
// pulling it down from the top of the thread far enough (18 % of the screen height, 80 to 160
// logical pixels) or with a flick (32 and 420 logical pixels per second), or by a tap that did
// not move and landed outside the composer. A mostly horizontal drag, a second finger, a finger
// that comes back 12 or more from its furthest pull, or a thread scrolled away from its top
// springs it back instead. The view feeds pointer events and the thread's scroll position in and
// runs the 220 ms animation of `value` (0 shown, 1 gone) that the outcomes ask for. Pure state;
// no toolkit.

#include "base/time.h"
#include "quilm/motion/velocity_tracker.h"

#include <QtCore/QPointF>

#include <chrono>
#include <optional>

namespace trevix {

class SketchThreadOverlayGesture {
 public:
  static constexpr double kSlop = 8;
  static constexpr double kDismissFraction = 0.18;
  static constexpr double kMinimumDismissDistance = 80;
  static constexpr double kMaximumDismissDistance = 160;
  static constexpr double kFlickDistance = 32;
  static constexpr double kFlickVelocity = 420;
  static constexpr double kComeBack = 12;
  static constexpr Duration kAnimation = std::chrono::milliseconds(220);
  // The look at value t: the child lifts by 56 t and fades, the sketch behind is blurred by
  // 5 (1 − t) and dimmed by the background at (1 − t) 150/255.
  static constexpr double kLift = 56;
  static constexpr double kBlur = 5;
  static constexpr double kScrimAlpha = 150.0 / 255.0;

  // The thread's scroll position; a reversed list (a chat thread) grows upwards.
  struct ScrollMetrics {
    double offset = 0;
    double minExtent = 0;
    double maxExtent = 0;
    bool reversed = false;
    bool atVisualTop() const { return reversed ? offset >= maxExtent : offset <= minExtent; }
  };
  enum class Outcome { none, stop, restore, dismiss };

  static double dismissDistance(double screenHeight);

  void setDismissible(bool dismissible) { m_dismissible = dismissible; }
  void setScreenHeight(double height) { m_screenHeight = height; }
  void setScrollMetrics(std::optional<ScrollMetrics> metrics) { m_scroll = metrics; }

  Outcome pointerDown(int pointer, Instant time, QPointF position);
  Outcome pointerMove(int pointer, Instant time, QPointF position);
  // `inTapRegion`: the release landed in the composer, which a tap does not dismiss from.
  Outcome pointerUp(int pointer, Instant time, QPointF position, bool inTapRegion);
  Outcome pointerCancel(int pointer);

  // The value the pull has moved the animation to; the view sets it while it animates.
  double value() const { return m_value; }
  void setValue(double value) { m_value = value; }
  bool isDismissed() const { return m_dismissed; }
  bool isTracking() const { return m_pointer.has_value(); }

 private:
  double pullDistance(QPointF position) const;
  Outcome restore();
  Outcome dismiss();
  void clearPointer() { m_pointer.reset(); }

  bool m_dismissible = true;
  double m_screenHeight = 0;
  std::optional<ScrollMetrics> m_scroll;
  std::optional<int> m_pointer;
  QPointF m_start;
  VelocityTracker m_velocity;
  double m_maxDrag = 0;
  double m_lastDrag = 0;
  bool m_canDismiss = false;
  bool m_dismissed = false;
  bool m_moved = false;
  double m_value = 0;
};

}  // namespace trevix
