/*
 * Starts one camera listing and hands the same future to later callers, whether it succeeds or
 * fails, until clear() drops it; the platform they pass is then ignored.
 */
#include "media/camera/media_camera_list_cache.h"

#include "base/async/launch.h"
#include "media/camera/media_camera_platform.h"

namespace trevix {
namespace {

QCoro::Task<void> loadCameraList(std::shared_ptr<MediaCameraPlatform> platform,
                                 Completer<MediaCameraListCache::CameraList> completer) {
  try {
    completer.complete(co_await platform->availableCameras());
  } catch (...) {
    completer.completeError(std::current_exception());
  }
}

}  // namespace

Future<MediaCameraListCache::CameraList> MediaCameraListCache::request(
    std::shared_ptr<MediaCameraPlatform> platform) {
  if (!m_request) {
    Completer<CameraList> completer;
    // Stored before the load starts, so a request made meanwhile finds it.
    m_request = completer.future();
    launch(loadCameraList(std::move(platform), std::move(completer)),
           std::string("list the cameras"));
  }
  return *m_request;
}

}  // namespace trevix
