#pragma once

// The camera sheet's QML adapters: a provider's state and operations for the views, the focus
// surface's ring and pinch over that camera, and the lifecycle that suspends and reopens it.
//
// Lifetime: QML objects of one engine. `MediaCameraObject` shares its provider with the sheet;
// the others hold plain state and reach the camera through a guarded pointer.

#include "media/camera/camera_view_values.h"
#include "media/camera/media_camera_provider.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSizeF>
#include <QtQml/QQmlEngine>

#include <memory>

class QQuickItem;

namespace trevix {

class MediaCameraObject : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the camera sheet")
  Q_PROPERTY(QString cameraId READ cameraId NOTIFY changed)
  Q_PROPERTY(bool live READ live NOTIFY changed)
  Q_PROPERTY(bool flashOn READ flashOn NOTIFY changed)
  Q_PROPERTY(bool canSwitchCamera READ canSwitchCamera NOTIFY changed)
  Q_PROPERTY(bool canFocus READ canFocus NOTIFY changed)
  Q_PROPERTY(double zoom READ zoom NOTIFY changed)
  Q_PROPERTY(double minZoom READ minZoom NOTIFY changed)
  Q_PROPERTY(double maxZoom READ maxZoom NOTIFY changed)
  Q_PROPERTY(QSizeF previewSize READ previewSize NOTIFY changed)

 public:
  MediaCameraObject(std::shared_ptr<MediaCameraProvider> provider,
                    MediaCameraProviderImpl::ControlsReader controls, QObject* parent = nullptr);
  ~MediaCameraObject() override;

  const std::shared_ptr<MediaCameraProvider>& provider() const { return m_provider; }
  QString cameraId() const;
  bool live() const { return m_provider->phase() == MediaCameraPhase::live && !m_provider->busy(); }
  bool flashOn() const { return m_provider->flashMode() == MediaCameraFlashMode::on; }
  bool canSwitchCamera() const { return m_provider->canSwitchCamera(); }
  bool canFocus() const { return m_provider->canFocus(); }
  double zoom() const { return m_provider->zoom(); }
  double minZoom() const { return m_provider->minZoom(); }
  double maxZoom() const { return m_provider->maxZoom(); }
  // In the sensor's landscape orientation; empty while unknown.
  QSizeF previewSize() const;

  // The flash the user asks for: only a change toggles it.
  Q_INVOKABLE void setFlash(bool on);
  Q_INVOKABLE void switchCamera();
  Q_INVOKABLE void capture();
  Q_INVOKABLE void setZoom(double zoom);
  // Shows the opened camera's picture in a video output item (nothing without one).
  Q_INVOKABLE void attachPreview(QObject* videoOutput) const;

 Q_SIGNALS:
  void changed();
  // A capture ended: with the photo's name, or empty when it gave no image.
  void captured(const QString& path);

 private:
  std::shared_ptr<MediaCameraProvider> m_provider;
  MediaCameraProviderImpl::ControlsReader m_controls;
  Listenable::ListenerId m_listener = 0;
};

// The focus surface's state over a camera shown to cover a box: taps become focus points on the
// camera image and show the ring; pinches become zoom requests.
class CameraFocusSurfaceState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(trevix::MediaCameraObject* camera READ camera WRITE setCamera NOTIFY cameraChanged)
  Q_PROPERTY(QSizeF box READ box WRITE setBox NOTIFY boxChanged)
  Q_PROPERTY(bool landscape READ landscape WRITE setLandscape NOTIFY boxChanged)
  Q_PROPERTY(bool canFocus READ canFocus NOTIFY cameraStateChanged)
  Q_PROPERTY(bool zoomOffered READ zoomOffered NOTIFY cameraStateChanged)
  Q_PROPERTY(QSizeF displayed READ displayed NOTIFY cameraStateChanged)
  Q_PROPERTY(double coverScale READ coverScale NOTIFY cameraStateChanged)
  Q_PROPERTY(bool ringShown READ ringShown NOTIFY ringChanged)
  Q_PROPERTY(QPointF ringPoint READ ringPoint NOTIFY ringChanged)

 public:
  explicit CameraFocusSurfaceState(QObject* parent = nullptr);
  ~CameraFocusSurfaceState() override;

  MediaCameraObject* camera() const { return m_camera; }
  void setCamera(MediaCameraObject* camera);
  QSizeF box() const { return m_box; }
  void setBox(QSizeF box);
  bool landscape() const { return m_landscape; }
  void setLandscape(bool landscape);
  bool canFocus() const;
  bool zoomOffered() const;
  QSizeF displayed() const { return cover().displayed; }
  double coverScale() const { return cover().scale; }
  bool ringShown() const { return m_ring && m_ring->shown().has_value(); }
  QPointF ringPoint() const { return ringShown() ? *m_ring->shown() : QPointF(); }

  // A tap at a point of the surface, in its own coordinates.
  Q_INVOKABLE void tap(double x, double y);
  Q_INVOKABLE void pinchBoundary() { m_pinch.reset(); }
  Q_INVOKABLE void pinchUpdated(int pointerCount, double scale);

 Q_SIGNALS:
  void cameraChanged();
  void boxChanged();
  void cameraStateChanged();
  void ringChanged();

 private:
  CameraPreviewCover cover() const;
  CameraFocusRing& ring();

  QPointer<MediaCameraObject> m_camera;
  QMetaObject::Connection m_cameraConnection;
  QSizeF m_box;
  bool m_landscape = false;
  std::shared_ptr<CameraFocusRing> m_ring;
  CameraPinchZoom m_pinch;
};

// Suspends the camera when the application leaves the foreground and reopens it on return.
class MediaCameraLifecycleWatcher : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(trevix::MediaCameraObject* camera READ camera WRITE setCamera NOTIFY cameraChanged)

 public:
  explicit MediaCameraLifecycleWatcher(QObject* parent = nullptr);
  MediaCameraObject* camera() const { return m_camera; }
  void setCamera(MediaCameraObject* camera) {
    m_camera = camera;
    Q_EMIT cameraChanged();
  }
  // The application's state as the window system reports it.
  void applicationStateChanged(Qt::ApplicationState state);

 Q_SIGNALS:
  void cameraChanged();

 private:
  QPointer<MediaCameraObject> m_camera;
  std::shared_ptr<MediaCameraLifecycleState> m_state;
};

}  // namespace trevix
