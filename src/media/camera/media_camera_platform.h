#pragma once

// Our own small camera layer, what the camera session expects of a platform's camera: listing
// cameras with their lens direction, and a controller per camera (high resolution, no audio,
// YUV 4:2:0) with initialize, dispose, flash (off or torch), focus, zoom levels and taking a
// picture to a file. Failures are MediaCameraError with a code. The Qt Multimedia implementation
// is QtMediaCameraPlatform; tests script their own. Everything runs on the engine's loop.
//
// Lifetime: the session owns its controllers; a controller's tasks are awaited by the session,
// which keeps the controller alive until they end.

#include "media/camera/media_camera_types.h"
#include "media/media_image.h"

#include <QtCore/QPointF>
#include <QtCore/QSizeF>

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

class QObject;

namespace trevix {

enum class MediaCameraTorch { off, torch };

class MediaCameraController {
 public:
  virtual ~MediaCameraController() = default;

  virtual const MediaCameraDescription& description() const = 0;
  virtual QCoro::Task<void> initialize() = 0;
  virtual QCoro::Task<void> dispose() = 0;
  virtual bool isInitialized() const = 0;
  virtual QCoro::Task<void> setFlashMode(MediaCameraTorch mode) = 0;
  virtual QCoro::Task<void> setAutoFocus() = 0;
  virtual bool focusPointSupported() const = 0;
  virtual QCoro::Task<void> setFocusPoint(QPointF point) = 0;
  virtual QCoro::Task<double> minZoomLevel() = 0;
  virtual QCoro::Task<double> maxZoomLevel() = 0;
  virtual QCoro::Task<void> setZoomLevel(double zoom) = 0;
  virtual QCoro::Task<MediaFile> takePicture() = 0;
  // In the sensor's landscape orientation; empty while unknown.
  virtual QSizeF previewSize() const = 0;
  // What shows this camera's picture (a capture session for a video output), or null.
  virtual QObject* previewSource() const = 0;
};

class MediaCameraPlatform {
 public:
  virtual ~MediaCameraPlatform() = default;
  virtual QCoro::Task<std::vector<MediaCameraDescription>> availableCameras() = 0;
  virtual std::unique_ptr<MediaCameraController> createController(
      const MediaCameraDescription& camera) = 0;
};

}  // namespace trevix
