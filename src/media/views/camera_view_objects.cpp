/*
 * Connects the camera provider to QML. MediaCameraObject forwards user actions as launched tasks
 * and emits changed when the provider notifies it. CameraFocusSurfaceState turns taps and pinches
 * into focus points and zoom values, and MediaCameraLifecycleWatcher passes the application's
 * state on to callbacks that suspend or open the camera. The surface and the watcher reach the
 * provider through their camera object, which may be unset.
 */
#include "media/views/camera_view_objects.h"

#include "base/async/future.h"
#include "base/async/launch.h"
#include "media/camera/media_camera_controls.h"
#include "media/camera/media_camera_platform.h"
#include "quilm/engine/quilm_services.h"

#include <QtGui/QGuiApplication>
#include <QtMultimedia/QMediaCaptureSession>

#include <algorithm>

namespace trevix {

MediaCameraObject::MediaCameraObject(std::shared_ptr<MediaCameraProvider> provider,
                                     MediaCameraProviderImpl::ControlsReader controls,
                                     QObject* parent)
    : QObject(parent), m_provider(std::move(provider)), m_controls(std::move(controls)) {
  // The listener holds a bare this, so the destructor has to remove it before the object is gone.
  m_listener = m_provider->addListener([this] { Q_EMIT changed(); });
}

MediaCameraObject::~MediaCameraObject() {
  m_provider->removeListener(m_listener);
}

QString MediaCameraObject::cameraId() const {
  auto controls = m_controls ? m_controls() : nullptr;
  return controls ? QString::fromStdString(controls->controller()->description().id) : QString();
}

QSizeF MediaCameraObject::previewSize() const {
  auto controls = m_controls ? m_controls() : nullptr;
  return controls ? controls->controller()->previewSize() : QSizeF();
}

void MediaCameraObject::setFlash(bool on) {
  // The provider is asked to toggle, so a request for the state already shown must be dropped;
  // otherwise setFlash(true) with the flash on would ask for the opposite.
  if (on == flashOn()) return;
  launch(m_provider->toggleFlash(), std::string("toggle the flash"));
}

void MediaCameraObject::switchCamera() {
  launch(m_provider->switchCamera(), std::string("switch the camera"));
}

void MediaCameraObject::capture() {
  // The task owns the provider but watches this object weakly, since the object may be destroyed
  // before the photo is ready; captured is then not emitted. An empty name tells the receiver that
  // no photo came back.
  auto take = [provider = m_provider,
               self = QPointer<MediaCameraObject>(this)]() -> QCoro::Task<void> {
    std::optional<MediaImage> image = co_await provider->capture();
    if (!self) co_return;
    Q_EMIT self->captured(image ? QString::fromStdString(image->name) : QString());
  };
  launch(std::move(take), std::string("take a photo"));
}

void MediaCameraObject::setZoom(double zoom) {
  launch(m_provider->setZoom(zoom), std::string("zoom the camera"));
}

void MediaCameraObject::attachPreview(QObject* videoOutput) const {
  auto controls = m_controls ? m_controls() : nullptr;
  auto* session = controls
                      ? qobject_cast<QMediaCaptureSession*>(controls->controller()->previewSource())
                      : nullptr;
  // Nothing happens without controls, with a preview source of another type or with a null output,
  // so an attempt made before a camera is open has to be repeated.
  if (session && videoOutput) session->setVideoOutput(videoOutput);
}

CameraFocusSurfaceState::CameraFocusSurfaceState(QObject* parent) : QObject(parent) {}

// The ring's timer and pending answer end with the surface.
CameraFocusSurfaceState::~CameraFocusSurfaceState() = default;

void CameraFocusSurfaceState::setCamera(MediaCameraObject* camera) {
  if (m_camera == camera) return;
  // Without this the former camera would go on triggering cameraStateChanged on this surface.
  disconnect(m_cameraConnection);
  m_camera = camera;
  if (camera) {
    m_cameraConnection = connect(camera, &MediaCameraObject::changed, this,
                                 &CameraFocusSurfaceState::cameraStateChanged);
  }
  Q_EMIT cameraChanged();
  Q_EMIT cameraStateChanged();
}

void CameraFocusSurfaceState::setBox(QSizeF box) {
  if (m_box == box) return;
  m_box = box;
  Q_EMIT boxChanged();
  Q_EMIT cameraStateChanged();
}

void CameraFocusSurfaceState::setLandscape(bool landscape) {
  if (m_landscape == landscape) return;
  m_landscape = landscape;
  Q_EMIT boxChanged();
  Q_EMIT cameraStateChanged();
}

CameraPreviewCover CameraFocusSurfaceState::cover() const {
  return CameraPreviewCover::of(m_camera ? m_camera->previewSize() : QSizeF(), m_landscape, m_box);
}

bool CameraFocusSurfaceState::canFocus() const {
  return m_camera && m_camera->canFocus() && cover().known;
}

bool CameraFocusSurfaceState::zoomOffered() const {
  return m_camera && cover().known && m_camera->maxZoom() > m_camera->minZoom();
}

// Created on first use because the clock comes from the QML engine, which is not yet known while
// the constructor runs. A surface without an engine must not ask for the ring.
CameraFocusRing& CameraFocusSurfaceState::ring() {
  if (!m_ring) {
    QQmlEngine* engine = qmlEngine(this);
    Q_ASSERT(engine);
    m_ring = std::make_shared<CameraFocusRing>(QuilmServices::of(*engine).clock(),
                                               [this] { Q_EMIT ringChanged(); });
  }
  return *m_ring;
}

void CameraFocusSurfaceState::tap(double x, double y) {
  if (!canFocus() || m_box.isEmpty()) return;
  // Fractions of the box, held within 0 to 1: in a box 200 wide, x = 50 gives 0.25, and x = 210
  // gives 1.05, cut to 1.0. The emptiness check above prevents a division by zero.
  const QPointF surfacePoint(std::clamp(x / m_box.width(), 0.0, 1.0),
                             std::clamp(y / m_box.height(), 0.0, 1.0));
  // Cover, box and provider are copied so that the focus request maps its point with the geometry
  // at the time of the tap, even if the surface is resized meanwhile.
  const CameraPreviewCover shown = cover();
  const QSizeF box = m_box;
  std::shared_ptr<MediaCameraProvider> provider = m_camera->provider();
  ring().focus(
      [shown, box, provider](QPointF point) {
        return toFuture(provider->focusAt(shown.cameraPointFor(point, box)));
      },
      surfacePoint);
}

void CameraFocusSurfaceState::pinchUpdated(int pointerCount, double scale) {
  if (!zoomOffered()) return;
  std::optional<double> zoom = m_pinch.update(pointerCount, scale, m_camera->zoom(),
                                              m_camera->minZoom(), m_camera->maxZoom());
  if (zoom) m_camera->setZoom(*zoom);
}

MediaCameraLifecycleWatcher::MediaCameraLifecycleWatcher(QObject* parent) : QObject(parent) {
  // The callbacks go through a weak pointer and look the camera up at each call, so a camera set
  // later is used. With no camera, or once the watcher is gone, they answer with a finished
  // future.
  const QPointer<MediaCameraLifecycleWatcher> self(this);
  auto providerOf = [self]() -> std::shared_ptr<MediaCameraProvider> {
    return self && self->m_camera ? self->m_camera->provider() : nullptr;
  };
  m_state = std::make_shared<MediaCameraLifecycleState>(
      [providerOf] {
        auto provider = providerOf();
        return provider ? toFuture(provider->suspend()) : Future<void>::ready();
      },
      [providerOf] {
        auto provider = providerOf();
        return provider ? toFuture(provider->open()) : Future<void>::ready();
      });
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this,
            &MediaCameraLifecycleWatcher::applicationStateChanged);
  }
}

void MediaCameraLifecycleWatcher::applicationStateChanged(Qt::ApplicationState state) {
  using AppState = MediaCameraLifecycleState::AppState;
  switch (state) {
    case Qt::ApplicationActive:
      m_state->changed(AppState::resumed);
      break;
    case Qt::ApplicationInactive:
      m_state->changed(AppState::inactive);
      break;
    case Qt::ApplicationHidden:
      m_state->changed(AppState::hidden);
      break;
    case Qt::ApplicationSuspended:
      m_state->changed(AppState::paused);
      break;
  }
}

}  // namespace trevix
