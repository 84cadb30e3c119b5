/*
 * Implements a camera platform that plays back a script instead of driving hardware. The platform
 * hands its shared script to each controller it creates; controllers read their settings from it
 * and record what was asked of them, so a test can steer and inspect them through one object. Slow
 * starts and zoom changes park on a gate stored in the script. A release lets go only the gates
 * already stored, so the operation has to be under way before the test releases it.
 */
#include "scripted_camera_platform.h"

#include "base/async/copied.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include <fstream>

namespace trevix::test {
namespace {

class ScriptedCameraController final : public MediaCameraController {
 public:
  ScriptedCameraController(std::shared_ptr<ScriptedCameraScript> script,
                           MediaCameraDescription camera)
      : m_script(std::move(script)), m_camera(std::move(camera)) {
    m_script->log.push_back("create " + m_camera.id);
  }

  const MediaCameraDescription& description() const override { return m_camera; }
  bool isInitialized() const override { return m_initialized; }

  QCoro::Task<void> initialize() override {
    // The coroutine keeps its own reference to the script across the wait. The controller must
    // stay alive too, since its members are used after the gate opens.
    auto script = m_script;
    script->log.push_back("initialize " + m_camera.id);
    if (script->slowStart) {
      // The script stores a copy of the gate while this coroutine awaits the local one, so
      // completing the copy has to wake it.
      Completer<void> gate;
      script->pendingStarts.push_back(gate);
      co_await gate.future();
    }
    // The lookup comes after the gate, so an error scripted while the start is waiting still takes
    // effect.
    if (const auto error = script->initError.find(m_camera.id); error != script->initError.end()) {
      throw MediaCameraError(error->second, "The camera refused.");
    }
    m_initialized = true;
  }
  QCoro::Task<void> dispose() override {
    m_script->log.push_back("dispose " + m_camera.id);
    m_initialized = false;
    co_return;
  }
  QCoro::Task<void> setFlashMode(MediaCameraTorch mode) override {
    m_script->log.push_back(mode == MediaCameraTorch::torch ? "torch " + m_camera.id
                                                            : "flash off " + m_camera.id);
    co_return;
  }
  QCoro::Task<void> setAutoFocus() override { co_return; }
  bool focusPointSupported() const override { return m_script->focusPoint; }
  QCoro::Task<void> setFocusPoint(QPointF point) override {
    m_script->log.push_back("focus " + m_camera.id);
    m_script->focusPoints.push_back(point);
    co_return;
  }
  QCoro::Task<double> minZoomLevel() override { co_return copied(m_script->minZoom); }
  QCoro::Task<double> maxZoomLevel() override { co_return copied(m_script->maxZoom); }
  QCoro::Task<void> setZoomLevel(double zoom) override {
    auto script = m_script;
    // The value is recorded before the wait, so a test can see a requested zoom while the change
    // is still pending.
    script->zooms.push_back(zoom);
    if (script->slowZoom) {
      Completer<void> gate;
      script->pendingZooms.push_back(gate);
      co_await gate.future();
    }
  }
  QCoro::Task<MediaFile> takePicture() override {
    // A scripted failure comes before any file is written, so it leaves no entry in capturedFiles
    // and uses up no number.
    if (m_script->captureFails) throw MediaCameraError("captureFailed", "No picture.");
    QImage image(4, 2, QImage::Format_ARGB32);
    for (int x = 0; x < 4; ++x) {
      for (int y = 0; y < 2; ++y) image.setPixelColor(x, y, x < 2 ? Qt::red : Qt::blue);
    }
    // The number is the count of earlier captures: capture-0.jpg, then capture-1.jpg. Clearing
    // capturedFiles during a test would make names repeat.
    const std::string name = "capture-" + std::to_string(m_script->capturedFiles.size()) + ".jpg";
    const auto path = m_script->folder / name;
    // The format is given explicitly because Qt would otherwise choose it from the .jpg extension.
    // PNG is lossless, so the two colours stay exact.
    image.save(QString::fromStdString(path.string()), "PNG");
    m_script->capturedFiles.push_back(path.string());
    co_return MediaFile{path.string(), name};
  }
  QSizeF previewSize() const override { return {1920, 1080}; }
  QObject* previewSource() const override { return nullptr; }

 private:
  std::shared_ptr<ScriptedCameraScript> m_script;
  MediaCameraDescription m_camera;
  bool m_initialized = false;
};

}  // namespace

void ScriptedCameraScript::releaseStart() {
  for (Completer<void>& gate : pendingStarts) gate.complete();
  pendingStarts.clear();
}

void ScriptedCameraScript::releaseZoom() {
  // The list is taken out before any gate completes. If a resumed caller asks for another zoom at
  // once, its gate goes into the emptied member and waits for the next release, without disturbing
  // this loop.
  std::vector<Completer<void>> gates = std::move(pendingZooms);
  pendingZooms.clear();
  for (Completer<void>& gate : gates) gate.complete();
}

QCoro::Task<std::vector<MediaCameraDescription>> ScriptedCameraPlatform::availableCameras() {
  // Counted before the error check, so failed requests are included.
  ++m_script->listRequests;
  if (m_script->listError) throw MediaCameraError(*m_script->listError, "No list.");
  // A copy: the task would move from a member returned as it is.
  co_return std::vector<MediaCameraDescription>(m_script->cameras);
}

std::unique_ptr<MediaCameraController> ScriptedCameraPlatform::createController(
    const MediaCameraDescription& camera) {
  return std::make_unique<ScriptedCameraController>(m_script, camera);
}

}  // namespace trevix::test
