/*
 * Runs the camera sheet's operations as coroutines over the session and publishes their results as
 * phase, flags and notifications. Each state-changing operation notes the generation, awaits the
 * session through its own shared copy, then locks a weak pointer and checks stillCurrent() before
 * it writes. A stale operation leaves m_busy alone, since whoever raised the generation has
 * already set it anew. open() has to reach the live phase before capture, flash, switching, zoom
 * or focus are accepted.
 */
#include "media/camera/media_camera_provider.h"

#include "base/async/launch.h"
#include "media/camera/media_camera_controls.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace trevix {

// The weak pointers taken in the coroutines work only when a shared_ptr owns the object, so this
// is the way to construct it.
std::shared_ptr<MediaCameraProviderImpl> MediaCameraProviderImpl::create(
    std::shared_ptr<MediaCameraSession> session, ControlsReader controls) {
  return std::shared_ptr<MediaCameraProviderImpl>(
      new MediaCameraProviderImpl(std::move(session), std::move(controls)));
}

MediaCameraProviderImpl::MediaCameraProviderImpl(std::shared_ptr<MediaCameraSession> session,
                                                 ControlsReader controls)
    : m_session(std::move(session)), m_controls(std::move(controls)) {}

bool MediaCameraProviderImpl::canFocus() const {
  const auto controls = m_controls();
  return controls && controls->canFocus();
}

double MediaCameraProviderImpl::zoom() const {
  const auto controls = m_controls();
  return controls ? controls->zoom() : 1.0;
}

double MediaCameraProviderImpl::minZoom() const {
  const auto controls = m_controls();
  return controls ? controls->minZoom() : 1.0;
}

double MediaCameraProviderImpl::maxZoom() const {
  const auto controls = m_controls();
  return controls ? controls->maxZoom() : 1.0;
}

void MediaCameraProviderImpl::notify() {
  if (!m_disposed) notifyListeners();
}

// Raises the generation itself, so results of earlier operations no longer count. Listeners hear
// of preparing at once and of the final phase only after the flash has been restored; m_busy holds
// until then.
QCoro::Task<void> MediaCameraProviderImpl::open() {
  if (m_disposed || m_busy) co_return;
  m_busy = true;
  const std::uint64_t g = ++m_generation;
  m_phase = MediaCameraPhase::preparing;
  notify();
  const auto weak = weak_from_this();
  std::shared_ptr<MediaCameraSession> session = m_session;
  try {
    const MediaCameraStartOutcome outcome = co_await session->start(m_facing);
    auto self = weak.lock();
    if (!self || !self->stillCurrent(g)) co_return;
    self->m_facing = outcome.facing;
    self->m_canSwitchCamera = outcome.canSwitchCamera;
    switch (outcome.availability) {
      case MediaCameraAvailability::ready:
        self->m_phase = MediaCameraPhase::live;
        break;
      case MediaCameraAvailability::permissionDenied:
        self->m_phase = MediaCameraPhase::permissionDenied;
        break;
      case MediaCameraAvailability::unavailable:
        self->m_phase = MediaCameraPhase::unavailable;
        break;
      case MediaCameraAvailability::failed:
        self->m_phase = MediaCameraPhase::failed;
        break;
    }
    if (self->m_phase == MediaCameraPhase::live) {
      const MediaCameraFlashMode wanted = self->m_flashMode;
      // Gives up the strong reference during the wait, so the provider can go away while the
      // camera works.
      self.reset();
      const bool applied = co_await session->setFlashMode(wanted);
      self = weak.lock();
      if (!self || !self->stillCurrent(g)) co_return;
      // A refused flash leaves the camera live and shows off; a thrown error ends in the failed
      // phase instead.
      if (!applied) self->m_flashMode = MediaCameraFlashMode::off;
    }
  } catch (...) {
    auto self = weak.lock();
    if (self && self->stillCurrent(g)) self->m_phase = MediaCameraPhase::failed;
  }
  auto self = weak.lock();
  if (!self || !self->stillCurrent(g)) co_return;
  self->m_busy = false;
  self->notify();
}

// Takes one picture and then suspends the session, with or without an image: the phase ends as
// suspended with one and as failed without. If the generation changes during the picture, the
// image is dropped and the session is left to the newer operation.
QCoro::Task<std::optional<MediaImage>> MediaCameraProviderImpl::capture() {
  if (m_disposed || m_busy || m_phase != MediaCameraPhase::live) co_return std::nullopt;
  m_busy = true;
  const std::uint64_t g = m_generation;
  m_phase = MediaCameraPhase::capturing;
  notify();
  const auto weak = weak_from_this();
  std::shared_ptr<MediaCameraSession> session = m_session;
  std::optional<MediaImage> image;
  try {
    image = co_await session->capture();
  } catch (...) {
    image.reset();
  }
  {
    auto self = weak.lock();
    if (!self || !self->stillCurrent(g)) co_return std::nullopt;
  }
  co_await session->suspend();
  auto self = weak.lock();
  if (!self || !self->stillCurrent(g)) co_return std::nullopt;
  self->m_busy = false;
  self->m_phase = image ? MediaCameraPhase::suspended : MediaCameraPhase::failed;
  self->notify();
  co_return image;
}

// Not refused while busy: it overtakes whatever runs by raising the generation. Phase and m_busy
// change before the session has finished suspending, so open() is accepted during the wait.
QCoro::Task<void> MediaCameraProviderImpl::suspend() {
  if (m_disposed) co_return;
  ++m_generation;
  m_busy = false;
  m_phase = MediaCameraPhase::suspended;
  notify();
  std::shared_ptr<MediaCameraSession> session = m_session;
  co_await session->suspend();
}

QCoro::Task<void> MediaCameraProviderImpl::toggleFlash() {
  if (m_disposed || m_busy || m_phase != MediaCameraPhase::live) co_return;
  m_busy = true;
  const std::uint64_t g = m_generation;
  notify();
  const MediaCameraFlashMode next = m_flashMode == MediaCameraFlashMode::off
                                        ? MediaCameraFlashMode::on
                                        : MediaCameraFlashMode::off;
  const auto weak = weak_from_this();
  std::shared_ptr<MediaCameraSession> session = m_session;
  bool applied = false;
  try {
    applied = co_await session->setFlashMode(next);
  } catch (...) {
    applied = false;
  }
  auto self = weak.lock();
  if (!self || !self->stillCurrent(g)) co_return;
  // A refused change keeps the old mode on show.
  if (applied) self->m_flashMode = next;
  self->m_busy = false;
  self->notify();
}

QCoro::Task<void> MediaCameraProviderImpl::switchCamera() {
  if (m_disposed || m_busy || m_phase != MediaCameraPhase::live || !m_canSwitchCamera) co_return;
  m_busy = true;
  const std::uint64_t g = m_generation;
  m_phase = MediaCameraPhase::capturing;
  notify();
  const auto weak = weak_from_this();
  std::shared_ptr<MediaCameraSession> session = m_session;
  try {
    co_await session->retainCurrentPreview();
  } catch (...) {
    // Without a still, the sheet shows its placeholder while the other camera opens.
  }
  std::optional<QCoro::Task<void>> reopening;
  if (const auto self = weak.lock(); self && self->stillCurrent(g)) {
    self->m_facing = self->m_facing == MediaCameraFacing::back ? MediaCameraFacing::front
                                                               : MediaCameraFacing::back;
    // open() refuses while busy, so the flag has to fall first. No wait lies between the two, so
    // no other operation can slip in.
    self->m_busy = false;
    reopening.emplace(self->open());
  }
  // Awaited outside the block above so that no strong reference is held while the other camera
  // opens.
  if (reopening) co_await std::move(*reopening);
}

QCoro::Task<void> MediaCameraProviderImpl::setZoom(double zoom) {
  if (m_disposed || m_phase != MediaCameraPhase::live || !std::isfinite(zoom)) co_return;
  if (!(minZoom() < maxZoom())) co_return;
  const std::uint64_t g = m_generation;
  // Busy refuses a zoom unless the zoom loop of this same generation is what made it busy.
  if (m_busy && m_zoomLoop != g) co_return;
  // Overwrites a target not yet taken: if 2.5 and 3.0 arrive while 2.0 is being applied, the loop
  // goes on with 3.0 and skips 2.5.
  m_zoomTarget = std::clamp(zoom, minZoom(), maxZoom());
  // The running loop of this generation takes the new target.
  if (m_zoomLoop == g) co_return;
  m_zoomLoop = g;
  m_busy = true;
  notify();
  const auto weak = weak_from_this();
  std::shared_ptr<MediaCameraSession> session = m_session;
  while (true) {
    double target = 0;
    {
      auto self = weak.lock();
      if (!self || !self->stillCurrent(g) || self->m_phase != MediaCameraPhase::live) break;
      if (!self->m_zoomTarget) break;
      target = *std::exchange(self->m_zoomTarget, std::nullopt);
    }
    bool applied = false;
    try {
      applied = co_await session->setZoom(target);
    } catch (...) {
      applied = false;
    }
    // A refused change ends the loop, and a target that arrived meanwhile is discarded below.
    if (!applied) break;
  }
  auto self = weak.lock();
  if (!self) co_return;
  // After a suspend and reopen, a newer loop may own these fields; an old loop finds another
  // generation here and leaves its target alone.
  if (self->m_zoomLoop == g) {
    self->m_zoomLoop.reset();
    self->m_zoomTarget.reset();
  }
  if (!self->stillCurrent(g)) co_return;
  self->m_busy = false;
  self->notify();
}

QCoro::Task<bool> MediaCameraProviderImpl::focusAt(QPointF point) {
  std::shared_ptr<MediaCameraSession> session = m_session;
  co_return co_await adjust([session, point]() { return session->focusAt(point); });
}

// Runs one action under the busy flag while the phase stays live. False can mean refused, thrown
// or overtaken, so it does not prove that the camera was left unchanged.
QCoro::Task<bool> MediaCameraProviderImpl::adjust(std::function<QCoro::Task<bool>()> action) {
  if (m_disposed || m_busy || m_phase != MediaCameraPhase::live) co_return false;
  const std::uint64_t g = m_generation;
  m_busy = true;
  notify();
  const auto weak = weak_from_this();
  bool result = false;
  try {
    result = co_await action();
  } catch (...) {
    auto self = weak.lock();
    if (self && self->stillCurrent(g)) {
      self->m_busy = false;
      self->notify();
    }
    co_return false;
  }
  auto self = weak.lock();
  if (!self || !self->stillCurrent(g)) co_return false;
  self->m_busy = false;
  self->notify();
  co_return result;
}

// Neither needs nor sets m_busy, so it can run beside other operations. Listeners are notified
// after a failure too, unless the generation has changed.
QCoro::Task<void> MediaCameraProviderImpl::bindPreview(std::string cameraId) {
  const std::uint64_t g = m_generation;
  const auto weak = weak_from_this();
  std::shared_ptr<MediaCameraSession> session = m_session;
  try {
    co_await session->bindPreview(std::move(cameraId));
  } catch (...) {
    // Binding changes no state; a failed one leaves the preview as it was.
  }
  auto self = weak.lock();
  if (self && self->stillCurrent(g)) self->notify();
}

void MediaCameraProviderImpl::disposeProvider() {
  if (m_disposed) return;
  // Set before the stop is launched, so running operations turn stale and notify() falls silent. A
  // second call returns above and does not stop the session twice.
  m_disposed = true;
  ++m_generation;
  launch(m_session->stop(), std::string("stop the camera"));
  dispose();
}

}  // namespace trevix
