#pragma once

// The composer's camera panel for QML: the camera of each opening the attachments provider asks
// for, its phase and notice, the shutter, and the front-flash illumination it reports.
//
// Lifetime: a QML object of one engine, a child of the composer model, which hands it the
// attachments provider of each rebuild through follow(). It listens to that provider and lets it
// go when replaced or destroyed. An opening owns its session, provider and QML camera object; they
// go when the request ends or this object is destroyed. A capture in flight holds the provider it
// captures with and ends quietly once this object is gone. Runs on the GUI thread.

#include "base/async/listenable.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class ComposerAttachmentsProviderImpl;
class MediaCameraObject;
class MediaCameraProviderImpl;
class PluginMediaCameraSession;
class StringResolver;
class StringValue;

class ChatComposerCamera final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the composer model")
  Q_MOC_INCLUDE("media/views/camera_view_objects.h")
  Q_PROPERTY(bool open READ isOpen NOTIFY cameraChanged)
  Q_PROPERTY(trevix::MediaCameraObject* camera READ camera NOTIFY cameraChanged)
  Q_PROPERTY(QString phase READ phase NOTIFY cameraStateChanged)
  Q_PROPERTY(QString notice READ notice NOTIFY cameraStateChanged)
  Q_PROPERTY(bool shutterEnabled READ shutterEnabled NOTIFY cameraStateChanged)
  Q_PROPERTY(bool illuminated READ illuminated NOTIFY illuminationChanged)

 public:
  // A new camera session for each opening; none when the machine has no camera layer.
  using Factory = std::function<std::shared_ptr<PluginMediaCameraSession>()>;

  ChatComposerCamera(std::shared_ptr<const StringResolver> resolver, Factory cameras,
                     QObject* parent = nullptr);
  ~ChatComposerCamera() override;

  // Follows the camera requests of `attachments`, opening or closing the camera to match.
  void follow(std::shared_ptr<ComposerAttachmentsProviderImpl> attachments);

  bool isOpen() const;
  MediaCameraObject* camera() const;
  QString phase() const;
  QString notice() const;
  bool shutterEnabled() const;
  bool illuminated() const { return m_reportedIllumination; }

  Q_INVOKABLE void capture();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void close();
  Q_INVOKABLE void switchCamera();
  Q_INVOKABLE void setFlash(bool on);
  Q_INVOKABLE double maxHeight(double screenHeight, double keyboardInset, double safeAreaVertical,
                               bool desktop, double bottomInset) const;
  Q_INVOKABLE double panelHeight(double screenHeight, double available) const;
  // A back navigation while the camera is open closes it instead; whether it did.
  bool handleBack();

 Q_SIGNALS:
  void cameraChanged();
  void cameraStateChanged();
  void illuminationChanged();

 private:
  QString resolve(const StringValue& value) const;
  void sync();
  void openSession(std::uint64_t generation);
  void closeSession();
  void providerChanged();
  void scheduleIlluminationReport();

  std::shared_ptr<const StringResolver> m_resolver;
  Factory m_cameras;
  std::shared_ptr<ComposerAttachmentsProviderImpl> m_attachments;
  Listenable::ListenerId m_attachmentsListener = 0;

  // The camera of the current opening.
  std::optional<std::uint64_t> m_generation;
  std::shared_ptr<PluginMediaCameraSession> m_session;
  std::shared_ptr<MediaCameraProviderImpl> m_provider;
  Listenable::ListenerId m_providerListener = 0;
  QPointer<MediaCameraObject> m_object;
  bool m_reportedIllumination = false;
  bool m_reportScheduled = false;
};

}  // namespace trevix
