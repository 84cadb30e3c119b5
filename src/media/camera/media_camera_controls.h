#pragma once

// The focus and zoom capabilities of one opened camera controller, learnt by `initialize`.
//
// Lifetime: held by std::shared_ptr (the session, and each adjustment while it runs); its tasks
// touch only itself and its controller, which it shares.

#include <QtCore/QPointF>

#include <qcoro/qcorotask.h>

#include <memory>

namespace trevix {

class MediaCameraController;

class MediaCameraControls {
 public:
  explicit MediaCameraControls(std::shared_ptr<MediaCameraController> controller);

  const std::shared_ptr<MediaCameraController>& controller() const { return m_controller; }
  bool canFocus() const { return m_canFocus; }
  double minZoom() const { return m_minZoom; }
  double maxZoom() const { return m_maxZoom; }
  double zoom() const { return m_zoom; }

  // Automatic focus and whether a focus point is supported; the zoom range, with 1.0 clamped to
  // it as the first zoom. A camera without them keeps false and 1.0.
  QCoro::Task<void> initialize();
  QCoro::Task<bool> setZoom(double zoom);
  QCoro::Task<bool> focusAt(QPointF point);

 private:
  std::shared_ptr<MediaCameraController> m_controller;
  bool m_canFocus = false;
  double m_minZoom = 1.0;
  double m_maxZoom = 1.0;
  double m_zoom = 1.0;
};

}  // namespace trevix
