/*
 * Collects scroll and native zoom events into one running gesture and hands its total pan and
 * scale to the handlers. Scrolling and zooming share that gesture, so a pinch during a scroll
 * joins it, and whichever ends first finishes it. The end handler runs once per gesture, as
 * finishing an inactive one only drops the timer.
 */
#include "sketches/editor/design_pan_zoom_adapter.h"

namespace trevix {

DesignPanZoomAdapter::DesignPanZoomAdapter(Clock& clock, Handlers handlers)
    : m_clock(clock), m_handlers(std::move(handlers)) {}

DesignPanZoomAdapter::~DesignPanZoomAdapter() = default;

void DesignPanZoomAdapter::begin(QPointF position) {
  m_active = true;
  m_event = {.position = position, .pan = {}, .scale = 1};
  if (m_handlers.start) m_handlers.start(m_event);
}

void DesignPanZoomAdapter::finish() {
  m_quiet.reset();
  if (!m_active) return;
  m_active = false;
  if (m_handlers.end) m_handlers.end();
}

void DesignPanZoomAdapter::report() {
  if (m_handlers.update) m_handlers.update(m_event);
}

void DesignPanZoomAdapter::scroll(ScrollPhase phase, QPointF position, QPointF pixelDelta,
                                  QPointF angleDelta) {
  switch (phase) {
    case ScrollPhase::momentum:
      return;
    case ScrollPhase::end:
      finish();
      return;
    case ScrollPhase::begin:
      finish();
      begin(position);
      return;
    case ScrollPhase::update:
    case ScrollPhase::none:
      break;
  }
  if (!m_active) begin(position);
  const QPointF delta = pixelDelta.isNull() ? angleDelta * kPixelsPerAngleUnit : pixelDelta;
  m_event.pan += delta;
  report();
  // Phaseless scrolls bring no end event, so each one restarts the quiet wait.
  if (phase == ScrollPhase::none) {
    m_quiet = m_clock.singleShot(kQuietEnd, [this] { finish(); });
  }
}

void DesignPanZoomAdapter::zoom(Stage stage, QPointF position, double delta) {
  switch (stage) {
    case Stage::begin:
      if (!m_active) begin(position);
      return;
    case Stage::end:
      finish();
      return;
    case Stage::update:
      if (!m_active) begin(position);
      // Steps multiply: two of 0.05 give 1.05 × 1.05 = 1.1025.
      m_event.scale *= 1 + delta;
      report();
      return;
  }
}

void DesignPanZoomAdapter::cancel() {
  finish();
}

}  // namespace trevix
