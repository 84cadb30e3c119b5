#pragma once

// The camera session over our camera layer. Starts, suspends, stops, adjustments and preview
// bindings run one after another on a serial queue, in the order of their calls, and a start
// counter (raised by every start, suspend and stop) makes queued work that a newer request has
// overtaken do nothing: a start overtaken by a suspend releases what it opened and answers
// unavailable. Captures, stills and flash changes run directly on the current controller (the
// provider's busy flag keeps them apart).
//
// Lifetime: held by std::shared_ptr (the provider); queued steps keep only a weak reference and
// return quietly when it is gone. `stop` ends it for good and releases the controller.

#include "base/async/serial_queue.h"
#include "media/camera/media_camera_session.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace trevix {

class MediaCameraController;
class MediaCameraListCache;
class MediaCameraPlatform;

class PluginMediaCameraSession final
    : public MediaCameraSession,
      public std::enable_shared_from_this<PluginMediaCameraSession> {
 public:
  static std::shared_ptr<PluginMediaCameraSession> create(
      std::shared_ptr<MediaCameraPlatform> platform, std::shared_ptr<MediaCameraListCache> cameras);

  QCoro::Task<MediaCameraStartOutcome> start(MediaCameraFacing facing) override;
  QCoro::Task<void> suspend() override;
  QCoro::Task<void> stop() override;
  QCoro::Task<std::optional<MediaImage>> capture() override;
  QCoro::Task<void> retainCurrentPreview() override;
  QCoro::Task<bool> setFlashMode(MediaCameraFlashMode mode) override;
  QCoro::Task<bool> adjust(Adjustment action) override;
  QCoro::Task<bool> focusAt(QPointF point) override;
  QCoro::Task<bool> setZoom(double zoom) override;
  QCoro::Task<void> bindPreview(std::string cameraId) override;

  const std::shared_ptr<MediaCameraController>& controller() const { return m_controller; }
  const std::shared_ptr<MediaCameraControls>& controls() const { return m_controls; }
  const std::optional<QByteArray>& retainedPreview() const { return m_retainedPreview; }
  std::uint64_t startCounter() const { return m_startCounter; }
  bool stopped() const { return m_stopped; }

 private:
  using Weak = std::weak_ptr<PluginMediaCameraSession>;

  PluginMediaCameraSession(std::shared_ptr<MediaCameraPlatform> platform,
                           std::shared_ptr<MediaCameraListCache> cameras);

  bool current(std::uint64_t counter) const { return !m_stopped && m_startCounter == counter; }
  std::optional<MediaCameraDescription> descriptionFor(MediaCameraFacing facing) const;
  MediaCameraStartOutcome outcomeFor(MediaCameraAvailability availability,
                                     MediaCameraFacing facing) const;
  static QCoro::Task<MediaCameraStartOutcome> startCamera(Weak weak, MediaCameraFacing facing,
                                                          std::uint64_t counter);
  static QCoro::Task<std::optional<MediaCameraAvailability>> loadDescriptions(Weak weak);
  static QCoro::Task<void> releaseController(Weak weak);
  static QCoro::Task<MediaImage> takeMatchedPicture(
      std::shared_ptr<MediaCameraController> controller);

  std::shared_ptr<MediaCameraPlatform> m_platform;
  std::shared_ptr<MediaCameraListCache> m_cameras;
  std::uint64_t m_startCounter = 0;
  SerialQueue m_chain;
  std::shared_ptr<MediaCameraController> m_controller;
  std::vector<MediaCameraDescription> m_descriptions;
  std::optional<QByteArray> m_retainedPreview;
  std::shared_ptr<MediaCameraControls> m_controls;
  bool m_stopped = false;
};

}  // namespace trevix
