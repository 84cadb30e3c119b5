/*
 * Keeps one camera in step with what the attachments provider asks for. A change there reaches
 * sync(), which compares the generation wanted with the one held and, when they differ, takes the
 * old camera down and builds a new one. Changes of the camera's own provider come back as QML
 * signals and as a front-flash report sent a little later. A photo or a close goes to the
 * attachments provider with its generation; neither takes the session down here, which is left to
 * sync() and the destructor.
 */
#include "chat_composer_camera.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "chat/composer/composer_attachments_provider_impl.h"
#include "chat/composer/composer_view_values.h"
#include "media/camera/media_camera_provider.h"
#include "media/camera/plugin_media_camera_session.h"
#include "media/views/camera_view_objects.h"
#include "quilm/text/string_value.h"
#include "shell/texts/user_texts.h"

#include <QtQml/QQmlEngine>

#include <utility>

namespace trevix {

ChatComposerCamera::ChatComposerCamera(std::shared_ptr<const StringResolver> resolver,
                                       Factory cameras, QObject* parent)
    : QObject(parent), m_resolver(std::move(resolver)), m_cameras(std::move(cameras)) {}

// Both listeners capture this object by raw pointer, so they must be off before it goes;
// closeSession() removes the one on the camera provider.
ChatComposerCamera::~ChatComposerCamera() {
  if (m_attachments) m_attachments->removeListener(m_attachmentsListener);
  closeSession();
}

void ChatComposerCamera::follow(std::shared_ptr<ComposerAttachmentsProviderImpl> attachments) {
  if (m_attachments != attachments) {
    // The listener id belongs to the old provider, so it must be used before m_attachments is
    // replaced.
    if (m_attachments) m_attachments->removeListener(m_attachmentsListener);
    m_attachments = std::move(attachments);
    if (m_attachments) m_attachmentsListener = m_attachments->addListener([this] { sync(); });
  }
  // Runs even for an unchanged provider. A new one may already have its camera requested, and its
  // listener reports later changes only.
  sync();
}

QString ChatComposerCamera::resolve(const StringValue& value) const {
  return QString::fromStdString(value.resolve(*m_resolver));
}

bool ChatComposerCamera::isOpen() const {
  return m_attachments && m_attachments->cameraOpen();
}

void ChatComposerCamera::sync() {
  // No value means closed. Holding 3 and wanting 4 closes and reopens, wanting none just closes,
  // and wanting 3 again returns early, so unrelated attachment changes leave a running camera
  // alone.
  const std::optional<std::uint64_t> wanted =
      isOpen() ? std::optional(m_attachments->cameraGeneration()) : std::nullopt;
  if (wanted == m_generation) return;
  closeSession();
  if (wanted) openSession(*wanted);
  // Sent after both steps, so QML reads the new camera and phase and not the gap between them.
  Q_EMIT cameraChanged();
  Q_EMIT cameraStateChanged();
  scheduleIlluminationReport();
}

void ChatComposerCamera::openSession(std::uint64_t generation) {
  // Every opening gets its own session and provider; nothing of an earlier one is reused.
  m_generation = generation;
  m_session = m_cameras ? m_cameras() : nullptr;
  // The generation stays set without a session: phase() then says "unavailable", close() can still
  // end the request, and sync() does not try again for the same opening.
  if (!m_session) return;
  // Holds the session weakly, so copies of this function do not prolong its life; they return null
  // once it is gone.
  auto controls = [weak = std::weak_ptr(m_session)]() -> std::shared_ptr<MediaCameraControls> {
    auto session = weak.lock();
    return session ? session->controls() : nullptr;
  };
  m_provider = MediaCameraProviderImpl::create(m_session, controls);
  // Listening starts before open() is launched, so the first phase change is heard.
  m_providerListener = m_provider->addListener([this] { providerChanged(); });
  m_object = new MediaCameraObject(m_provider, controls, this);
  QQmlEngine::setObjectOwnership(m_object, QQmlEngine::CppOwnership);
  launch(m_provider->open(), std::string("open the composer camera"));
}

void ChatComposerCamera::closeSession() {
  m_generation.reset();
  // Deletion waits for the event loop, since QML bindings may still use the object until
  // cameraChanged() makes them read camera() again.
  if (m_object) m_object->deleteLater();
  m_object = nullptr;
  if (m_provider) {
    // Removed before the disposal, so a notification sent while disposing cannot come back into
    // providerChanged().
    m_provider->removeListener(m_providerListener);
    m_provider->disposeProvider();
  }
  m_provider.reset();
  m_session.reset();
}

void ChatComposerCamera::providerChanged() {
  Q_EMIT cameraStateChanged();
  scheduleIlluminationReport();
}

MediaCameraObject* ChatComposerCamera::camera() const {
  return m_object;
}

QString ChatComposerCamera::phase() const {
  if (!m_generation) return {};
  // Without a camera layer there is nothing to wait for.
  if (!m_provider) return QStringLiteral("unavailable");
  switch (m_provider->phase()) {
    case MediaCameraPhase::preparing:
      return QStringLiteral("preparing");
    case MediaCameraPhase::live:
      return QStringLiteral("live");
    case MediaCameraPhase::capturing:
      return QStringLiteral("capturing");
    case MediaCameraPhase::suspended:
      return QStringLiteral("suspended");
    case MediaCameraPhase::permissionDenied:
      return QStringLiteral("permissionDenied");
    case MediaCameraPhase::unavailable:
      return QStringLiteral("unavailable");
    case MediaCameraPhase::failed:
      return QStringLiteral("failed");
  }
  return {};
}

// Built on the phase name, so a missing camera layer and a provider that reports unavailable show
// the same text; phases that need no notice give an empty string.
QString ChatComposerCamera::notice() const {
  const QString current = phase();
  if (current == QLatin1String("permissionDenied"))
    return resolve(localized(ComposerString::cameraPermission));
  if (current == QLatin1String("unavailable"))
    return resolve(localized(ComposerString::cameraUnavailable));
  if (current == QLatin1String("failed")) return resolve(localized(ComposerString::cameraFailed));
  return {};
}

bool ChatComposerCamera::shutterEnabled() const {
  return m_provider && m_provider->phase() == MediaCameraPhase::live && !m_provider->busy();
}

void ChatComposerCamera::capture() {
  if (!shutterEnabled() || !m_generation) return;
  // The generation is copied at the press, so the photo is handed in under the opening it was
  // taken for, even if another has begun by the time the image arrives.
  auto take = [provider = m_provider, attachments = m_attachments, generation = *m_generation,
               self = QPointer<ChatComposerCamera>(this)]() -> QCoro::Task<void> {
    std::optional<MediaImage> image = co_await provider->capture();
    // A failed capture leaves the camera open on its failed notice.
    if (!image || !self) co_return;
    attachments->finishCamera(generation, std::move(image));
  };
  launch(std::move(take), std::string("take a photo"));
}

// Opens the same provider again within the same generation; without a provider there is nothing to
// retry.
void ChatComposerCamera::retry() {
  if (m_provider) launch(m_provider->open(), std::string("open the composer camera"));
}

void ChatComposerCamera::close() {
  if (m_generation && m_attachments) m_attachments->finishCamera(*m_generation);
}

void ChatComposerCamera::switchCamera() {
  if (m_provider) launch(m_provider->switchCamera(), std::string("switch the camera"));
}

void ChatComposerCamera::setFlash(bool on) {
  if (m_object) m_object->setFlash(on);
}

double ChatComposerCamera::maxHeight(double screenHeight, double keyboardInset,
                                     double safeAreaVertical, bool desktop,
                                     double bottomInset) const {
  return ComposerViewValues::cameraMaxHeight(screenHeight, keyboardInset, safeAreaVertical, desktop,
                                             bottomInset);
}

double ChatComposerCamera::panelHeight(double screenHeight, double available) const {
  // A negative height stands for no known limit: -1 becomes no value, while 0 is passed on as a
  // real limit of 0.
  return ComposerViewValues::cameraPanelHeight(
      screenHeight, available >= 0 ? std::optional<double>(available) : std::nullopt);
}

bool ChatComposerCamera::handleBack() {
  if (!isOpen()) return false;
  close();
  return true;
}

void ChatComposerCamera::scheduleIlluminationReport() {
  // Reports go out after the current event, so the veil never changes while the view builds.
  if (m_reportScheduled) return;
  m_reportScheduled = true;
  post(this, [this] {
    // Cleared first, so a change set off by the report below can schedule the next one.
    m_reportScheduled = false;
    const bool lit = m_provider && m_provider->facing() == MediaCameraFacing::front &&
                     m_provider->flashMode() == MediaCameraFlashMode::on &&
                     (m_provider->phase() == MediaCameraPhase::live ||
                      m_provider->phase() == MediaCameraPhase::capturing);
    if (m_attachments && m_generation) m_attachments->reportFrontFlash(lit, *m_generation);
    // Read back from the attachments provider instead of reusing lit, so QML shows what that
    // provider decided; the signal goes out only when the answer changes.
    const bool shown = m_attachments && m_attachments->frontFlashIlluminated();
    if (shown == m_reportedIllumination) return;
    m_reportedIllumination = shown;
    Q_EMIT illuminationChanged();
  });
}

}  // namespace trevix
