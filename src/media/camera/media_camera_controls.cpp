/*
 * Learns from a controller whether it can focus at a point and which zoom range it has, then
 * checks later requests against that. initialize() has to run first: before it, focusAt() and
 * setZoom() answer false, because m_canFocus is false and the range is 1.0 to 1.0. Exceptions from
 * the camera end as false or as those defaults.
 */
#include "media/camera/media_camera_controls.h"

#include "media/camera/media_camera_platform.h"

#include <algorithm>
#include <cmath>

namespace trevix {

MediaCameraControls::MediaCameraControls(std::shared_ptr<MediaCameraController> controller)
    : m_controller(std::move(controller)) {}

QCoro::Task<void> MediaCameraControls::initialize() {
  try {
    co_await m_controller->setAutoFocus();
    m_canFocus = m_controller->focusPointSupported();
  } catch (...) {
    m_canFocus = false;
  }
  try {
    const double minimum = co_await m_controller->minZoomLevel();
    const double maximum = co_await m_controller->maxZoomLevel();
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || minimum <= 0 || minimum >= maximum) {
      co_return;
    }
    // A range of 0.5 to 8 starts at 1.0, one of 2 to 10 at 2.0. The fields change only after the
    // camera has accepted the value.
    const double initial = std::clamp(1.0, minimum, maximum);
    co_await m_controller->setZoomLevel(initial);
    m_minZoom = minimum;
    m_maxZoom = maximum;
    m_zoom = initial;
  } catch (...) {
    // A camera without zoom keeps 1.0 throughout.
    m_minZoom = m_maxZoom = m_zoom = 1.0;
  }
}

QCoro::Task<bool> MediaCameraControls::setZoom(double zoom) {
  if (!std::isfinite(zoom) || m_maxZoom <= m_minZoom) co_return false;
  const double clamped = std::clamp(zoom, m_minZoom, m_maxZoom);
  try {
    co_await m_controller->setZoomLevel(clamped);
  } catch (...) {
    co_return false;
  }
  m_zoom = clamped;
  co_return true;
}

QCoro::Task<bool> MediaCameraControls::focusAt(QPointF point) {
  if (!m_canFocus) co_return false;
  try {
    co_await m_controller->setAutoFocus();
    co_await m_controller->setFocusPoint(point);
  } catch (...) {
    co_return false;
  }
  co_return true;
}

}  // namespace trevix
