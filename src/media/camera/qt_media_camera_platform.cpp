/*
 * Drives a camera through QCamera, QImageCapture and QMediaCaptureSession. Creating a controller
 * stores a description without touching the device; initialize finds the device again by its id,
 * builds the three Qt objects and waits until the camera is active. Qt answers by signals, so
 * opening and taking a picture each give a Completer to the handlers and await its future. The
 * other controls act at once on the open camera, and release, reached from dispose and from the
 * destructor, tears everything down.
 */
#include "media/camera/qt_media_camera_platform.h"

#include "base/async/future.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QUuid>
#include <QtMultimedia/QCamera>
#include <QtMultimedia/QCameraDevice>
#include <QtMultimedia/QImageCapture>
#include <QtMultimedia/QMediaCaptureSession>
#include <QtMultimedia/QMediaDevices>

namespace trevix {
namespace {

// Judges by the wording of the error, ignoring case: "Access Denied" gives "permissionDenied",
// "Device busy" gives "cameraError".
std::string qtCameraErrorCode(const QString& text) {
  const QString lowered = text.toLower();
  return lowered.contains(QLatin1String("permission")) || lowered.contains(QLatin1String("denied"))
             ? "permissionDenied"
             : "cameraError";
}

// Owns its three Qt objects through raw pointers, which initialize sets and release clears
// together; null means that the camera is not open.
class QtMediaCameraController final : public MediaCameraController {
 public:
  explicit QtMediaCameraController(MediaCameraDescription description)
      : m_description(std::move(description)) {}
  ~QtMediaCameraController() override { release(); }

  const MediaCameraDescription& description() const override { return m_description; }
  bool isInitialized() const override { return m_camera && m_camera->isActive(); }

  QCoro::Task<void> initialize() override {
    QCameraDevice device;
    // A device unplugged since it was listed leaves the default-constructed, null device. The
    // throw then comes before the Qt objects are created, so there is nothing to clean up.
    for (const QCameraDevice& input : QMediaDevices::videoInputs()) {
      if (input.id().toStdString() == m_description.id) device = input;
    }
    if (device.isNull()) throw MediaCameraError("noCamera", "The camera is no longer connected.");
    m_camera = new QCamera(device);
    m_capture = new QImageCapture;
    m_session = new QMediaCaptureSession;
    m_session->setCamera(m_camera);
    m_session->setImageCapture(m_capture);
    // The handlers hold copies of the completer, and whichever signal comes first settles it; the
    // isCompleted checks keep later activations and errors from settling it twice. They are
    // connected before start() so that a signal sent during that call is not missed.
    Completer<void> active;
    QObject::connect(m_camera, &QCamera::activeChanged, m_camera, [active](bool on) {
      if (on && !active.isCompleted()) active.complete();
    });
    QObject::connect(m_camera, &QCamera::errorOccurred, m_camera,
                     [active](QCamera::Error, const QString& text) {
                       if (active.isCompleted()) return;
                       active.completeError(std::make_exception_ptr(
                           MediaCameraError(qtCameraErrorCode(text), text.toStdString())));
                     });
    m_camera->start();
    co_await active.future();
  }

  QCoro::Task<void> dispose() override {
    release();
    co_return;
  }

  QCoro::Task<void> setFlashMode(MediaCameraTorch mode) override {
    const QCamera::TorchMode torch =
        mode == MediaCameraTorch::torch ? QCamera::TorchOn : QCamera::TorchOff;
    if (!m_camera) throw MediaCameraError("notInitialized", "The camera is not open.");
    if (!m_camera->isTorchModeSupported(torch)) {
      // Switching off a torch that does not exist counts as success; asking for light without one
      // fails.
      if (torch == QCamera::TorchOff) co_return;
      throw MediaCameraError("notSupported", "This camera has no torch.");
    }
    m_camera->setTorchMode(torch);
    co_return;
  }

  QCoro::Task<void> setAutoFocus() override {
    if (!m_camera || !m_camera->isFocusModeSupported(QCamera::FocusModeAuto)) {
      throw MediaCameraError("notSupported", "This camera has no automatic focus.");
    }
    m_camera->setFocusMode(QCamera::FocusModeAuto);
    co_return;
  }

  bool focusPointSupported() const override {
    return m_camera && m_camera->supportedFeatures().testFlag(QCamera::Feature::CustomFocusPoint);
  }

  QCoro::Task<void> setFocusPoint(QPointF point) override {
    if (!focusPointSupported()) throw MediaCameraError("notSupported", "No focus point.");
    m_camera->setCustomFocusPoint(point);
    co_return;
  }

  QCoro::Task<double> minZoomLevel() override {
    // Without an open camera both limits are 1.0, a range with nothing to zoom.
    co_return m_camera ? static_cast<double>(m_camera->minimumZoomFactor()) : 1.0;
  }
  QCoro::Task<double> maxZoomLevel() override {
    co_return m_camera ? static_cast<double>(m_camera->maximumZoomFactor()) : 1.0;
  }
  QCoro::Task<void> setZoomLevel(double zoom) override {
    if (!m_camera) throw MediaCameraError("notInitialized", "The camera is not open.");
    m_camera->setZoomFactor(static_cast<float>(zoom));
    co_return;
  }

  QCoro::Task<MediaFile> takePicture() override {
    if (!m_capture) throw MediaCameraError("notInitialized", "The camera is not open.");
    const QString name =
        QStringLiteral("trevix-capture-%1.jpg").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString path = QDir::temp().filePath(name);
    Completer<QString> saved;
    // The image capture may be deleted by release while the picture is awaited. The guarded
    // pointer then turns null and the disconnects are skipped, the connections having gone with
    // their sender; otherwise they are removed so that handlers do not pile up from picture to
    // picture.
    QPointer<QImageCapture> capture = m_capture;
    const auto savedConnection = QObject::connect(m_capture, &QImageCapture::imageSaved, m_capture,
                                                  [saved](int, const QString& file) {
                                                    if (!saved.isCompleted()) saved.complete(file);
                                                  });
    const auto errorConnection = QObject::connect(
        m_capture, &QImageCapture::errorOccurred, m_capture,
        [saved](int, QImageCapture::Error, const QString& text) {
          if (saved.isCompleted()) return;
          saved.completeError(
              std::make_exception_ptr(MediaCameraError("captureFailed", text.toStdString())));
        });
    m_capture->captureToFile(path);
    QString file;
    try {
      file = co_await saved.future();
    } catch (...) {
      if (capture) {
        QObject::disconnect(savedConnection);
        QObject::disconnect(errorConnection);
      }
      throw;
    }
    if (capture) {
      QObject::disconnect(savedConnection);
      QObject::disconnect(errorConnection);
    }
    // dirName takes the last part of a path, even that of a file: "/tmp/a.jpg" gives the display
    // name "a.jpg".
    co_return MediaFile{file.toStdString(), QDir(file).dirName().toStdString()};
  }

  QSizeF previewSize() const override {
    return m_camera ? QSizeF(m_camera->cameraFormat().resolution()) : QSizeF();
  }
  QObject* previewSource() const override { return m_session; }

 private:
  // The session goes before the capture and the camera it refers to. Clearing the pointers makes a
  // second call harmless, as when the destructor runs after dispose.
  void release() {
    if (m_camera) m_camera->stop();
    delete m_session;
    delete m_capture;
    delete m_camera;
    m_session = nullptr;
    m_capture = nullptr;
    m_camera = nullptr;
  }

  MediaCameraDescription m_description;
  QCamera* m_camera = nullptr;
  QImageCapture* m_capture = nullptr;
  QMediaCaptureSession* m_session = nullptr;
};

}  // namespace

QCoro::Task<std::vector<MediaCameraDescription>> QtMediaCameraPlatform::availableCameras() {
  std::vector<MediaCameraDescription> cameras;
  for (const QCameraDevice& input : QMediaDevices::videoInputs()) {
    // An input that reports neither a front nor a back position stays external.
    MediaCameraLens lens = MediaCameraLens::external;
    if (input.position() == QCameraDevice::FrontFace) lens = MediaCameraLens::front;
    if (input.position() == QCameraDevice::BackFace) lens = MediaCameraLens::back;
    cameras.push_back({input.id().toStdString(), input.description().toStdString(), lens});
  }
  co_return cameras;
}

std::unique_ptr<MediaCameraController> QtMediaCameraPlatform::createController(
    const MediaCameraDescription& camera) {
  return std::make_unique<QtMediaCameraController>(camera);
}

}  // namespace trevix
