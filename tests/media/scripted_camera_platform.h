#pragma once

// A camera layer that tests script: its cameras, error codes, starts and zoom changes that wait
// until the test lets them go, and a log of every call in order.

#include "base/async/future.h"
#include "media/camera/media_camera_platform.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

struct ScriptedCameraScript {
  std::vector<MediaCameraDescription> cameras;
  // The list fails with this code.
  std::optional<std::string> listError;
  // Initialising this camera (by id) fails with this code.
  std::map<std::string, std::string> initError;
  // Starts wait for `releaseStart()` while set.
  bool slowStart = false;
  // Zoom changes wait for `releaseZoom()` while set.
  bool slowZoom = false;
  double minZoom = 1.0;
  double maxZoom = 5.0;
  bool focusPoint = true;
  bool captureFails = false;
  std::filesystem::path folder;
  int listRequests = 0;
  std::vector<std::string> log;
  std::vector<double> zooms;
  std::vector<QPointF> focusPoints;
  std::vector<std::string> capturedFiles;
  std::vector<Completer<void>> pendingStarts;
  std::vector<Completer<void>> pendingZooms;

  void releaseStart();
  void releaseZoom();
};

class ScriptedCameraPlatform final : public MediaCameraPlatform {
 public:
  explicit ScriptedCameraPlatform(std::shared_ptr<ScriptedCameraScript> script)
      : m_script(std::move(script)) {}
  QCoro::Task<std::vector<MediaCameraDescription>> availableCameras() override;
  std::unique_ptr<MediaCameraController> createController(
      const MediaCameraDescription& camera) override;

 private:
  std::shared_ptr<ScriptedCameraScript> m_script;
};

}  // namespace trevix::test
