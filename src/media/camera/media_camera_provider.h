#pragma once

// The state the camera sheet shows (phase, facing, flash, whether the camera can switch, busy,
// zoom and focus capabilities) over one camera session. A generation, raised by open, suspend and
// dispose, drops the results of operations that have gone stale; the busy flag refuses other
// operations while one runs. Zoom requests are coalesced: one change at a time, skipping to the
// newest. Camera failures never escape: they end in a phase, a refused change or no image.
//
// Lifetime: held by std::shared_ptr (the camera sheet, one per opening). Its coroutines keep a
// WeakGuard and return quietly once it is gone or disposed; `dispose` stops the session.

#include "base/async/listenable.h"
#include "media/camera/media_camera_session.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace trevix {

class MediaCameraProvider : public Listenable {
 public:
  virtual QCoro::Task<void> open() = 0;
  virtual QCoro::Task<std::optional<MediaImage>> capture() = 0;
  virtual QCoro::Task<void> suspend() = 0;
  virtual QCoro::Task<void> toggleFlash() = 0;
  virtual QCoro::Task<void> switchCamera() = 0;
  virtual QCoro::Task<void> setZoom(double zoom) = 0;
  virtual QCoro::Task<bool> focusAt(QPointF point) = 0;
  virtual QCoro::Task<bool> adjust(std::function<QCoro::Task<bool>()> action) = 0;
  virtual QCoro::Task<void> bindPreview(std::string cameraId) = 0;
  virtual MediaCameraPhase phase() const = 0;
  virtual MediaCameraFacing facing() const = 0;
  virtual MediaCameraFlashMode flashMode() const = 0;
  virtual bool canSwitchCamera() const = 0;
  virtual bool busy() const = 0;
  virtual bool canFocus() const = 0;
  virtual double zoom() const = 0;
  virtual double minZoom() const = 0;
  virtual double maxZoom() const = 0;
  virtual void disposeProvider() = 0;
};

class MediaCameraProviderImpl final : public MediaCameraProvider,
                                      public std::enable_shared_from_this<MediaCameraProviderImpl> {
 public:
  // `controls` reads the session's current capabilities (none without an opened camera).
  using ControlsReader = std::function<std::shared_ptr<MediaCameraControls>()>;

  static std::shared_ptr<MediaCameraProviderImpl> create(
      std::shared_ptr<MediaCameraSession> session, ControlsReader controls);

  QCoro::Task<void> open() override;
  QCoro::Task<std::optional<MediaImage>> capture() override;
  QCoro::Task<void> suspend() override;
  QCoro::Task<void> toggleFlash() override;
  QCoro::Task<void> switchCamera() override;
  QCoro::Task<void> setZoom(double zoom) override;
  QCoro::Task<bool> focusAt(QPointF point) override;
  QCoro::Task<bool> adjust(std::function<QCoro::Task<bool>()> action) override;
  QCoro::Task<void> bindPreview(std::string cameraId) override;

  MediaCameraPhase phase() const override { return m_phase; }
  MediaCameraFacing facing() const override { return m_facing; }
  MediaCameraFlashMode flashMode() const override { return m_flashMode; }
  bool canSwitchCamera() const override { return m_canSwitchCamera; }
  bool busy() const override { return m_busy; }
  bool canFocus() const override;
  double zoom() const override;
  double minZoom() const override;
  double maxZoom() const override;
  std::uint64_t generation() const { return m_generation; }
  // Stops the session (not awaited) and ends the change notification.
  void disposeProvider() override;

 private:
  MediaCameraProviderImpl(std::shared_ptr<MediaCameraSession> session, ControlsReader controls);
  bool stillCurrent(std::uint64_t generation) const {
    return !m_disposed && m_generation == generation;
  }
  void notify();

  std::shared_ptr<MediaCameraSession> m_session;
  ControlsReader m_controls;
  MediaCameraPhase m_phase = MediaCameraPhase::preparing;
  MediaCameraFacing m_facing = MediaCameraFacing::back;
  MediaCameraFlashMode m_flashMode = MediaCameraFlashMode::off;
  bool m_canSwitchCamera = false;
  bool m_busy = false;
  bool m_disposed = false;
  std::uint64_t m_generation = 0;
  std::optional<double> m_zoomTarget;
  std::optional<std::uint64_t> m_zoomLoop;
};

}  // namespace trevix
