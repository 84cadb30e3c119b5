/*
 * Sets the contract between the camera provider and whatever runs the camera. start() comes first
 * and reports a denied or missing camera in its outcome; the provider turns an exception from it
 * into the failed phase. The boolean tasks answer whether a change was applied.
 */
#pragma once

// What the camera provider drives: one camera at a time, opened, suspended and adjusted.

#include "media/camera/media_camera_types.h"
#include "media/media_image.h"

#include <QtCore/QPointF>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class MediaCameraControls;

class MediaCameraSession {
 public:
  using Adjustment = std::function<QCoro::Task<bool>(std::shared_ptr<MediaCameraControls>)>;

  virtual ~MediaCameraSession() = default;
  virtual QCoro::Task<MediaCameraStartOutcome> start(MediaCameraFacing facing) = 0;
  virtual QCoro::Task<void> suspend() = 0;
  virtual QCoro::Task<void> stop() = 0;
  virtual QCoro::Task<std::optional<MediaImage>> capture() = 0;
  virtual QCoro::Task<void> retainCurrentPreview() = 0;
  // On false the provider shows off after opening, but keeps the previous mode after a toggle.
  virtual QCoro::Task<bool> setFlashMode(MediaCameraFlashMode mode) = 0;
  virtual QCoro::Task<bool> adjust(Adjustment action) = 0;
  virtual QCoro::Task<bool> focusAt(QPointF point) = 0;
  virtual QCoro::Task<bool> setZoom(double zoom) = 0;
  virtual QCoro::Task<void> bindPreview(std::string cameraId) = 0;
};

}  // namespace trevix
