#pragma once

// The engine's one request for the list of cameras, shared by every camera session of that
// engine and forgotten when the list fails to load. Lives on the engine's loop.

#include "base/async/future.h"
#include "media/camera/media_camera_types.h"

#include <memory>
#include <optional>
#include <vector>

namespace trevix {

class MediaCameraPlatform;

class MediaCameraListCache {
 public:
  using CameraList = std::vector<MediaCameraDescription>;

  // The running or finished request, started on first use.
  Future<CameraList> request(std::shared_ptr<MediaCameraPlatform> platform);
  void clear() { m_request.reset(); }
  bool hasRequest() const { return m_request.has_value(); }

 private:
  std::optional<Future<CameraList>> m_request;
};

}  // namespace trevix
