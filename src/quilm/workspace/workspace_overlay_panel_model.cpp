/*
 * Moves an overlay drawer by two animated values: the reveal, which springs between 0 and 1 or
 * follows a drag, and the peek phase, which loops to and fro during a hover peek. The larger share
 * of the two gives the shown fraction, and that with the panel width gives the translation. Scrim
 * pointer events pass a slop test and then use the same begin, update and end drag calls as an
 * edge drag. Opening, closing and a released drag all end in settleTo(), where a close is reported
 * from the completion.
 */
#include "quilm/workspace/workspace_overlay_panel_model.h"

#include "base/clock.h"
#include "quilm/frame/clock_animation.h"
#include "quilm/frame/frame_pump.h"
#include "quilm/motion/spring_motion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trevix {

namespace o = workspace_overlay;

// The inner max keeps the upper bound at 0 or above, which std::clamp needs when `width` is
// negative. A width below two margins gives 0.
double o::panelWidth(double width) {
  return std::min(
      workspace_metrics::kOverlayWidthCap,
      std::clamp(width - 2 * workspace_metrics::kOverlayMargin, 0.0, std::max(width, 0.0)));
}

// A flick beats the position: a reveal of 0.9 released at -700 still closes. Below that speed the
// nearer end wins, and exactly 0.5 opens.
double o::dragTarget(double reveal, double signedVelocity) {
  if (std::abs(signedVelocity) >= kFlickVelocity) return signedVelocity > 0 ? 1.0 : 0.0;
  return reveal >= 0.5 ? 1.0 : 0.0;
}

// A diagonal does not count: (8, 7) starts a drag, (8, 8) does not.
bool o::scrimDragStarts(QPointF delta) {
  return std::abs(delta.x()) >= kScrimSlop && std::abs(delta.x()) > std::abs(delta.y());
}

double o::peekOffset(double phase) {
  const double eased = -(std::cos(std::numbers::pi * std::clamp(phase, 0.0, 1.0)) - 1.0) / 2.0;
  return kPeekReach * eased;
}

// The margin is part of the hidden distance, or a strip of the drawer would stay in view at
// fraction 0.
double o::drawerTranslation(WorkspacePane pane, double panelWidth, double shownFraction) {
  const double hidden = (panelWidth + workspace_metrics::kOverlayMargin) * (1.0 - shownFraction);
  return pane == WorkspacePane::left ? -hidden : hidden;
}

WorkspaceOverlayPanelModel::WorkspaceOverlayPanelModel(FramePump& pump, WorkspacePane pane,
                                                       Callbacks callbacks)
    : m_pane(pane),
      m_callbacks(std::move(callbacks)),
      m_reveal(std::make_unique<SpringMotion>(pump)),
      m_peek(std::make_unique<ClockAnimation>(pump)) {
  m_reveal->setOnChanged([this] { changed(); });
  m_peek->setOnChanged([this] {
    const double v = m_peek->value();
    // The loop value 0.25 maps to phase 0.5 going out, 0.5 to 1, and 0.75 to 0.5 coming back.
    if (m_peekReturning) {
      // A linear run from the start phase to 0, eased out on the way.
      const double t = m_peekReturnFrom > 0 ? 1.0 - v / m_peekReturnFrom : 1.0;
      // From a start phase of 0.8, v at 0.4 gives t 0.5, eased 0.875 and a phase of 0.1.
      const double eased = 1.0 - std::pow(1.0 - std::clamp(t, 0.0, 1.0), 3.0);
      setPeekPhase(m_peekReturnFrom * (1.0 - eased));
    } else {
      // One lap of the loop is there and back.
      setPeekPhase(v < 0.5 ? 2 * v : 2 - 2 * v);
    }
  });
}

WorkspaceOverlayPanelModel::~WorkspaceOverlayPanelModel() {
  // The callbacks are emptied first so that nothing set off by destroying the animations reaches
  // the view.
  m_callbacks = {};
  m_reveal.reset();
  m_peek.reset();
}

double WorkspaceOverlayPanelModel::reveal() const {
  return m_reveal->value();
}

double WorkspaceOverlayPanelModel::shownFraction() const {
  return std::max(reveal(), o::peekOffset(m_peekPhase));
}

double WorkspaceOverlayPanelModel::translation() const {
  return o::drawerTranslation(m_pane, m_panelWidth, shownFraction());
}

void WorkspaceOverlayPanelModel::changed() {
  if (m_callbacks.onChanged) m_callbacks.onChanged();
}

void WorkspaceOverlayPanelModel::setPeekPhase(double phase) {
  if (phase == m_peekPhase) return;
  m_peekPhase = phase;
  changed();
}

// Forgetting the scrim pointer makes its later move and up events no-ops. open() and close() do
// not look at this flag.
void WorkspaceOverlayPanelModel::setInteractive(bool interactive) {
  if (interactive == m_interactive) return;
  m_interactive = interactive;
  if (!interactive) {
    m_scrim.reset();
    stopHoverPeek();
  }
}

void WorkspaceOverlayPanelModel::layout(double width) {
  const double next = o::panelWidth(width);
  if (next == m_panelWidth) return;
  m_panelWidth = next;
  changed();
}

void WorkspaceOverlayPanelModel::open(std::function<void()> done) {
  m_closing = false;
  stopHoverPeek(true);
  // An interrupted close reports itself closed before this activation, not after it.
  m_reveal->stop();
  if (m_callbacks.onActivate) m_callbacks.onActivate();
  settleTo(1.0, 0.0, std::move(done));
}

void WorkspaceOverlayPanelModel::close(std::function<void()> done) {
  // A close already under way with the reveal at 0.001 or less counts as finished, so only `done`
  // runs.
  if (m_closing && !visible()) {
    if (done) done();
    return;
  }
  m_closing = true;
  m_scrim.reset();
  settleTo(0.0, 0.0, [this, done = std::move(done)] {
    m_closing = false;
    // Another pointer may have gone down on the scrim while the panel was closing.
    m_scrim.reset();
    // Reported before `done`, so a `done` that opens another panel finds this one already closed.
    if (m_callbacks.onClosed) m_callbacks.onClosed();
    if (done) done();
  });
}

void WorkspaceOverlayPanelModel::reset() {
  m_reveal->setValue(0.0);
  stopHoverPeek(true);
  m_closing = false;
}

void WorkspaceOverlayPanelModel::settleTo(double target, double velocity,
                                          std::function<void()> done) {
  const bool instant = (m_callbacks.animationsDisabled && m_callbacks.animationsDisabled()) ||
                       std::abs(reveal() - target) <= o::kHiddenBelow;
  // An interrupted spring leaves the reveal where it is and still counts as finished.
  m_reveal->springTo(
      target, velocity,
      [done = std::move(done)](bool) {
        if (done) done();
      },
      instant);
}

void WorkspaceOverlayPanelModel::beginRevealDrag() {
  if (!m_interactive) return;
  m_closing = false;
  stopHoverPeek(true);
  // Stopping an interrupted close reports it closed first, so the activation below wins.
  m_reveal->stop();
  if (m_callbacks.onActivate) m_callbacks.onActivate();
}

void WorkspaceOverlayPanelModel::updateRevealDrag(double dx) {
  if (!m_interactive || m_panelWidth <= 0) return;
  // `dx` is the step since the last update. With a 300 wide right panel, -30 adds 0.1 to the
  // reveal.
  m_reveal->setValue(std::clamp(reveal() + sign() * dx / m_panelWidth, 0.0, 1.0));
}

void WorkspaceOverlayPanelModel::endRevealDrag(double velocity) {
  if (!m_interactive) return;
  const double signedVelocity = sign() * velocity;
  const double target = o::dragTarget(reveal(), signedVelocity);
  if (target == 0.0) m_closing = true;
  const double width = m_panelWidth > 0 ? m_panelWidth : 1.0;
  // The spring works in panel widths, so a velocity of 600 on a 300 wide panel becomes 2. Landing
  // on 0 reports the close, which answers the activation made when the drag began.
  settleTo(target, signedVelocity / width, [this, target] {
    if (target != 0.0) return;
    m_closing = false;
    if (m_callbacks.onClosed) m_callbacks.onClosed();
  });
}

void WorkspaceOverlayPanelModel::startHoverPeek() {
  if (!m_interactive || visible()) return;
  // Cleared before the value is set, so the change handler reads it as a loop position: phase 0.6
  // resumes at 0.3.
  m_peekReturning = false;
  // Continue from the current phase on the way out.
  m_peek->setValue(m_peekPhase / 2);
  m_peek->repeat(2 * o::kPeekPeriod);
}

void WorkspaceOverlayPanelModel::stopHoverPeek(bool immediate) {
  m_peek->stop();
  if (immediate || m_peekPhase <= 0.0 ||
      (m_callbacks.animationsDisabled && m_callbacks.animationsDisabled())) {
    m_peekReturning = false;
    setPeekPhase(0.0);
    return;
  }
  // The flag and start phase come before setValue(), so the handler computes the phase already
  // shown and nothing jumps.
  m_peekReturning = true;
  m_peekReturnFrom = m_peekPhase;
  m_peek->setValue(m_peekPhase);
  // The whole way back takes the return time, from wherever the peek is.
  const auto fullRange =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::micro>(
          std::chrono::duration<double, std::micro>(o::kPeekReturn).count() / m_peekPhase));
  // The duration is for a full run from 1 to 0: at phase 0.5 it is 440 ms, of which half the range
  // takes 220 ms. The early return above keeps the phase from being a zero divisor.
  m_peek->animateTo(0.0, fullRange);
}

void WorkspaceOverlayPanelModel::scrimPointerDown(int id, QPointF position, Instant time) {
  if (!m_interactive || m_scrim) return;
  m_scrim.emplace(ScrimPointer{id, position, position, VelocityTracker(), false});
  m_scrim->tracker.addPosition(time, position);
}

void WorkspaceOverlayPanelModel::scrimPointerMove(int id, QPointF position, Instant time) {
  if (!m_scrim || m_scrim->id != id) return;
  m_scrim->tracker.addPosition(time, position);
  if (!m_scrim->dragging) {
    if (!o::scrimDragStarts(position - m_scrim->start)) return;
    m_scrim->dragging = true;
    beginRevealDrag();
    // The drag start may have forgotten the pointer (the panel turned non-interactive).
    if (!m_scrim) return;
  }
  // `last` is still the down position on the first drag step, so the slop distance is not lost:
  // down at 100 and a first step to 112 moves the panel by 12.
  updateRevealDrag(position.x() - m_scrim->last.x());
  m_scrim->last = position;
}

void WorkspaceOverlayPanelModel::scrimPointerUp(int id, QPointF position, Instant time) {
  if (!m_scrim || m_scrim->id != id) return;
  m_scrim->tracker.addPosition(time, position);
  const bool dragging = m_scrim->dragging;
  const double velocity = m_scrim->tracker.velocity().x();
  // The velocity and drag flag are copied out before this, as the reset destroys the tracker.
  m_scrim.reset();
  if (dragging) endRevealDrag(velocity);
}

void WorkspaceOverlayPanelModel::scrimPointerCancel(int id) {
  if (!m_scrim || m_scrim->id != id) return;
  const bool dragging = m_scrim->dragging;
  m_scrim.reset();
  // Without a velocity the reveal alone decides where the panel settles.
  if (dragging) endRevealDrag(0.0);
}

}  // namespace trevix
