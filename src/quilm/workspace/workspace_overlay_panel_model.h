#pragma once

// The state of one overlay panel of the workspace without a view: the reveal (0 hidden, 1 open)
// that springs open and closed or follows a drag, the hover peek, and the one pointer followed
// on the scrim. Runs on the engine's FramePump, so a ManualClock drives it. The callbacks run
// synchronously; the view that owns the model outlives none of them (destroying the model drops
// every pending completion without calling it).

#include "base/time.h"
#include "quilm/motion/velocity_tracker.h"
#include "quilm/workspace/workspace_layout.h"

#include <QtCore/QPointF>

#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class ClockAnimation;
class FramePump;
class SpringMotion;

namespace workspace_overlay {
inline constexpr double kHiddenBelow = 0.001;
inline constexpr double kFlickVelocity = 700.0;
inline constexpr double kScrimSlop = 8.0;
inline constexpr double kScrimOpacity = 0.58;
inline constexpr double kPeekReach = 0.055;
inline constexpr std::chrono::milliseconds kPeekPeriod{650};
inline constexpr std::chrono::milliseconds kPeekReturn{220};

// The drawer's width in a scaffold `width` wide.
double panelWidth(double width);
// Where a released drag settles: 1 or 0, from the reveal and the signed velocity (positive opens).
double dragTarget(double reveal, double signedVelocity);
// Whether a scrim pointer that moved by `delta` from where it went down has turned into a drag.
bool scrimDragStarts(QPointF delta);
// The peek's share of the drawer shown for the peek phase `phase` (0 to 1).
double peekOffset(double phase);
// The drawer's horizontal translation for a shown fraction: just outside the window at 0, resting
// at its margin at 1.
double drawerTranslation(WorkspacePane pane, double panelWidth, double shownFraction);
}  // namespace workspace_overlay

class WorkspaceOverlayPanelModel {
 public:
  struct Callbacks {
    std::function<void()> onActivate;
    std::function<void()> onClosed;
    // After every change of what is drawn (reveal, peek, width).
    std::function<void()> onChanged;
    // The platform's request for no animations (or accessible navigation).
    std::function<bool()> animationsDisabled;
  };

  WorkspaceOverlayPanelModel(FramePump& pump, WorkspacePane pane, Callbacks callbacks);
  ~WorkspaceOverlayPanelModel();
  WorkspaceOverlayPanelModel(const WorkspaceOverlayPanelModel&) = delete;
  WorkspaceOverlayPanelModel& operator=(const WorkspaceOverlayPanelModel&) = delete;

  WorkspacePane pane() const { return m_pane; }
  double reveal() const;
  double peekPhase() const { return m_peekPhase; }
  double shownFraction() const;
  double translation() const;
  double panelWidth() const { return m_panelWidth; }
  bool visible() const { return reveal() > workspace_overlay::kHiddenBelow; }
  bool closing() const { return m_closing; }
  bool interactive() const { return m_interactive; }
  bool scrimTracking() const { return m_scrim.has_value(); }

  void setInteractive(bool interactive);
  // The scaffold's width on every layout.
  void layout(double width);

  // `done` runs once the panel has settled there (never when the model goes away first).
  void open(std::function<void()> done = {});
  void close(std::function<void()> done = {});
  // Hidden at once, no callback.
  void reset();

  void beginRevealDrag();
  void updateRevealDrag(double dx);
  void endRevealDrag(double velocity);

  void startHoverPeek();
  void stopHoverPeek(bool immediate = false);

  // The scrim's pointer events; `id` tells pointers apart.
  void scrimPointerDown(int id, QPointF position, Instant time);
  void scrimPointerMove(int id, QPointF position, Instant time);
  void scrimPointerUp(int id, QPointF position, Instant time);
  void scrimPointerCancel(int id);

 private:
  struct ScrimPointer {
    int id = 0;
    QPointF start;
    QPointF last;
    VelocityTracker tracker;
    bool dragging = false;
  };

  double sign() const { return m_pane == WorkspacePane::left ? 1.0 : -1.0; }
  void settleTo(double target, double velocity, std::function<void()> done);
  void setPeekPhase(double phase);
  void changed();

  WorkspacePane m_pane;
  Callbacks m_callbacks;
  std::unique_ptr<SpringMotion> m_reveal;
  std::unique_ptr<ClockAnimation> m_peek;
  // The peek phase; while returning, the phase the return started from.
  double m_peekPhase = 0.0;
  double m_peekReturnFrom = 0.0;
  bool m_peekReturning = false;
  bool m_closing = false;
  bool m_interactive = true;
  double m_panelWidth = workspace_metrics::kOverlayWidthCap;
  std::optional<ScrimPointer> m_scrim;
};

}  // namespace trevix
