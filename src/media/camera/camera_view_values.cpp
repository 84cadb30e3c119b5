/*
 * Works out what the camera views show from screen, preview and gesture values, and when the ring
 * and the camera follow a late answer. Height, cover and pinch compute at once. The ring and the
 * lifecycle wait on futures holding themselves only weakly, then compare a counter so that an
 * overtaken tap or pause changes nothing.
 */
#include "media/camera/camera_view_values.h"

#include "base/async/launch.h"

#include <algorithm>
#include <cmath>

namespace trevix {

double CameraViewValues::panelHeightFor(double screenHeight) {
  return std::clamp(screenHeight * 0.58, 420.0, 640.0);
}

CameraPreviewCover CameraPreviewCover::of(QSizeF previewSize, bool landscape, QSizeF box) {
  CameraPreviewCover cover;
  cover.known = !previewSize.isEmpty();
  cover.displayed = !cover.known ? QSizeF(1, 1)
                    : landscape  ? previewSize
                                 : previewSize.transposed();
  // The larger ratio fills both sides. A 1920 x 1080 preview in portrait is 1080 x 1920; in a 400
  // x 600 box that gives max(0.370, 0.3125), so about 111 of its 711 height overhangs.
  cover.scale =
      std::max(box.width() / cover.displayed.width(), box.height() / cover.displayed.height());
  return cover;
}

// Adds half the overhang before dividing by the scaled size: with 711 over a 600 high box, y = 0
// maps to 55.6 / 711 = 0.078, and y = 0.5 stays 0.5.
QPointF CameraPreviewCover::cameraPointFor(QPointF surfacePoint, QSizeF box) const {
  const double w = displayed.width() * scale;
  const double h = displayed.height() * scale;
  const double x = (surfacePoint.x() * box.width() + (w - box.width()) / 2) / w;
  const double y = (surfacePoint.y() * box.height() + (h - box.height()) / 2) / h;
  return {std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

CameraFocusRing::CameraFocusRing(Clock& clock, std::function<void()> onChanged)
    : m_clock(clock), m_onChanged(std::move(onChanged)) {}

void CameraFocusRing::focus(const Focus& focus, QPointF point) {
  if (!focus) return;
  const std::uint64_t tap = ++m_taps;
  m_hide.reset();
  if (m_shown) {
    m_shown.reset();
    m_onChanged();
  }
  const std::weak_ptr<CameraFocusRing> weak = weak_from_this();
  Future<bool> answer = focus(point);
  auto show = [weak, tap, point, answer]() -> QCoro::Task<void> {
    bool focused = false;
    try {
      focused = co_await answer;
    } catch (...) {
      focused = false;
    }
    auto self = weak.lock();
    // Once tap 2 has been made, tap 1's answer is dropped, even if it is positive or arrives last.
    if (!self || self->m_taps != tap || !focused) co_return;
    self->m_shown = point;
    self->m_onChanged();
    self->m_hide = self->m_clock.singleShot(kShownFor, [weak] {
      auto ring = weak.lock();
      if (!ring || !ring->m_shown) return;
      ring->m_shown.reset();
      ring->m_onChanged();
    });
  };
  launch(std::move(show), std::string("show the focus ring"));
}

std::optional<double> CameraPinchZoom::update(int pointerCount, double scale, double currentZoom,
                                              double minZoom, double maxZoom) {
  if (pointerCount <= 1) {
    m_base.reset();
    return std::nullopt;
  }
  if (!std::isfinite(scale) || scale <= 0) return std::nullopt;
  if (!m_base) {
    m_base = currentZoom;
    // The first scale need not be 1: zoom 2 taken at scale 1.1 becomes 3 at scale 1.65.
    m_referenceScale = scale;
  }
  return std::clamp(*m_base * scale / m_referenceScale, minZoom, maxZoom);
}

MediaCameraLifecycleState::MediaCameraLifecycleState(Action suspend, Action resume)
    : m_suspend(std::move(suspend)), m_resume(std::move(resume)) {}

void MediaCameraLifecycleState::changed(AppState state) {
  if (state == AppState::paused || state == AppState::hidden || state == AppState::detached) {
    if (m_paused) return;
    m_paused = true;
    ++m_pauses;
    m_pending = m_suspend();
    return;
  }
  if (state != AppState::resumed || !m_paused) return;
  m_paused = false;
  const std::uint64_t pauses = m_pauses;
  const std::weak_ptr<MediaCameraLifecycleState> weak = weak_from_this();
  Future<void> pending = m_pending;
  auto reopen = [weak, pauses, pending]() -> QCoro::Task<void> {
    try {
      co_await pending;
    } catch (...) {
      // A failed suspension still ends the pause.
    }
    auto self = weak.lock();
    // A further pause and resume during the wait raises m_pauses, so this older reopening gives
    // way to the newer one.
    if (!self || self->m_paused || self->m_pauses != pauses) co_return;
    Future<void> resumed = self->m_resume();
    self.reset();
    co_await resumed;
  };
  launch(std::move(reopen), std::string("reopen the camera"));
}

}  // namespace trevix
