#pragma once

// The camera layer over Qt Multimedia: the system's video inputs, each opened as a QCamera in a
// capture session with an image capture (no audio). Qt reports no permission state of its own on
// this platform: an error whose text speaks of permission is reported as "permissionDenied", any
// other as "cameraError". Lives on the engine's loop.

#include "media/camera/media_camera_platform.h"

namespace trevix {

class QtMediaCameraPlatform final : public MediaCameraPlatform {
 public:
  QCoro::Task<std::vector<MediaCameraDescription>> availableCameras() override;
  std::unique_ptr<MediaCameraController> createController(
      const MediaCameraDescription& camera) override;
};

}  // namespace trevix
