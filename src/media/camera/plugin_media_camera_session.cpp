/*
 * Opens, closes and operates one camera at a time for a session that may be destroyed while an
 * operation is waiting. A start passes through the queue into startCamera, which fills the camera
 * list on first need, closes the previous controller, opens the chosen one and publishes it in
 * m_controller with its controls. Capture, still and flash then work on that published controller,
 * while zoom and focus go back through the queue. After waiting, these operations lock a weak
 * reference again and compare the start counter or the controller with what they noted before, so
 * a late result is dropped.
 */
#include "media/camera/plugin_media_camera_session.h"

#include "base/text.h"
#include "media/camera/media_camera_controls.h"
#include "media/camera/media_camera_list_cache.h"
#include "media/camera/media_camera_platform.h"

#include <algorithm>
#include <exception>

namespace trevix {
namespace {

bool codeContainsAny(const std::string& code, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return code.find(word) != std::string::npos; });
}

// Taking the pointer by value keeps the controller alive in the coroutine frame until dispose has
// finished, even when the caller has given up its own reference.
QCoro::Task<void> disposeQuietly(std::shared_ptr<MediaCameraController> controller) {
  try {
    co_await controller->dispose();
  } catch (...) {
    // Nothing more can be done for a camera that fails to close.
  }
}

}  // namespace

// Maps an error code to an availability by the fragments it contains, refusals first: a code with
// fragments of both groups counts as permissionDenied. "permissionDenied" is lower-cased and
// matches "denied"; "noCamera" matches "nocamera" and gives unavailable; "cameraError" matches
// nothing and gives failed.
MediaCameraAvailability mediaCameraAvailabilityForCode(std::string_view code) {
  const std::string lowered = text::toLower(code);
  if (codeContainsAny(lowered, {"denied", "permission", "restricted", "notallowed"})) {
    return MediaCameraAvailability::permissionDenied;
  }
  if (codeContainsAny(lowered, {"notfound", "nocamera", "notsupported", "unsupported"})) {
    return MediaCameraAvailability::unavailable;
  }
  return MediaCameraAvailability::failed;
}

std::shared_ptr<PluginMediaCameraSession> PluginMediaCameraSession::create(
    std::shared_ptr<MediaCameraPlatform> platform, std::shared_ptr<MediaCameraListCache> cameras) {
  // The private constructor rules out make_shared here. weak_from_this, used by the operations
  // below, needs the object to be held by a shared_ptr.
  return std::shared_ptr<PluginMediaCameraSession>(
      new PluginMediaCameraSession(std::move(platform), std::move(cameras)));
}

PluginMediaCameraSession::PluginMediaCameraSession(std::shared_ptr<MediaCameraPlatform> platform,
                                                   std::shared_ptr<MediaCameraListCache> cameras)
    : m_platform(std::move(platform)), m_cameras(std::move(cameras)) {}

std::optional<MediaCameraDescription> PluginMediaCameraSession::descriptionFor(
    MediaCameraFacing facing) const {
  for (const MediaCameraDescription& camera : m_descriptions) {
    if (camera.facing() == facing) return camera;
  }
  return std::nullopt;
}

MediaCameraStartOutcome PluginMediaCameraSession::outcomeFor(MediaCameraAvailability availability,
                                                             MediaCameraFacing facing) const {
  // The last field is true when the list holds both a back and a front camera, and false while the
  // list is still empty.
  return {availability, facing,
          descriptionFor(MediaCameraFacing::back) && descriptionFor(MediaCameraFacing::front)};
}

QCoro::Task<MediaCameraStartOutcome> PluginMediaCameraSession::start(MediaCameraFacing facing) {
  // Raised at once, not when the queued step runs, so that earlier work finds itself overtaken at
  // its next check. Two quick starts from 0 get 1 and 2; the first then fails current(1) and
  // answers unavailable.
  const std::uint64_t counter = ++m_startCounter;
  Weak weak = weak_from_this();
  Future<MediaCameraStartOutcome> step =
      m_chain.enqueue([weak, facing, counter] { return startCamera(weak, facing, counter); });
  co_return co_await step;
}

QCoro::Task<MediaCameraStartOutcome> PluginMediaCameraSession::startCamera(Weak weak,
                                                                           MediaCameraFacing facing,
                                                                           std::uint64_t counter) {
  const MediaCameraStartOutcome unavailable{MediaCameraAvailability::unavailable, facing, false};
  {
    auto self = weak.lock();
    if (!self || !self->current(counter)) co_return unavailable;
    if (self->m_descriptions.empty()) {
      // The strong reference is dropped before the await and taken again after it; kept, it would
      // hold the session alive for as long as the list takes.
      self.reset();
      const std::optional<MediaCameraAvailability> refused = co_await loadDescriptions(weak);
      self = weak.lock();
      if (!self) co_return unavailable;
      if (refused) co_return self->outcomeFor(*refused, facing);
    }
    // A newer request may have come in during the load, and a successful load can still yield no
    // cameras; front() below needs at least one.
    if (!self->current(counter) || self->m_descriptions.empty()) co_return unavailable;
  }
  co_await releaseController(weak);
  std::shared_ptr<MediaCameraController> controller;
  {
    auto self = weak.lock();
    if (!self || !self->current(counter)) co_return unavailable;
    // Without a camera facing as asked, the first in the list is opened. The ready outcome
    // therefore reports the facing of the opened camera, not the requested one.
    const MediaCameraDescription chosen =
        self->descriptionFor(facing).value_or(self->m_descriptions.front());
    controller = self->m_platform->createController(chosen);
  }
  // A handler cannot contain co_await, so the catch blocks just record the reason and the disposal
  // happens after them.
  std::optional<MediaCameraAvailability> refused;
  try {
    co_await controller->initialize();
  } catch (const MediaCameraError& error) {
    refused = mediaCameraAvailabilityForCode(error.code());
  } catch (...) {
    refused = MediaCameraAvailability::failed;
  }
  if (refused) {
    co_await disposeQuietly(controller);
    auto self = weak.lock();
    co_return self ? self->outcomeFor(*refused, facing) : unavailable;
  }
  std::shared_ptr<MediaCameraControls> controls;
  if (auto self = weak.lock(); self && self->current(counter)) {
    self->m_controller = controller;
    controls = std::make_shared<MediaCameraControls>(controller);
    self->m_controls = controls;
  }
  if (!controls) {
    // This controller never reached m_controller, so the release queued by a suspend or stop would
    // not find it; it has to be closed here.
    co_await disposeQuietly(controller);
    co_return unavailable;
  }
  co_await controls->initialize();
  try {
    co_await controller->setFlashMode(MediaCameraTorch::off);
  } catch (...) {
    // The torch stays as the camera opened it.
  }
  auto self = weak.lock();
  if (!self) co_return unavailable;
  // A newer request made during the two awaits above has its own release waiting behind this step.
  // Releasing now closes the camera before this start answers, and the later release finds
  // m_controller empty.
  if (!self->current(counter)) {
    self.reset();
    co_await releaseController(weak);
    co_return unavailable;
  }
  co_return self->outcomeFor(MediaCameraAvailability::ready, controller->description().facing());
}

// Fills m_descriptions and answers nullopt, or answers the reason for the failure. The list then
// stays empty, so the next start asks again.
QCoro::Task<std::optional<MediaCameraAvailability>> PluginMediaCameraSession::loadDescriptions(
    Weak weak) {
  std::optional<Future<MediaCameraListCache::CameraList>> request;
  std::shared_ptr<MediaCameraListCache> cameras;
  {
    auto self = weak.lock();
    if (!self || self->m_stopped) co_return MediaCameraAvailability::unavailable;
    cameras = self->m_cameras;
    request = cameras->request(self->m_platform);
  }
  try {
    MediaCameraListCache::CameraList list = co_await *request;
    auto self = weak.lock();
    if (!self) co_return MediaCameraAvailability::unavailable;
    self->m_descriptions = std::move(list);
    co_return std::nullopt;
  } catch (const MediaCameraError& error) {
    cameras->clear();
    co_return mediaCameraAvailabilityForCode(error.code());
  } catch (...) {
    cameras->clear();
    co_return MediaCameraAvailability::unavailable;
  }
}

QCoro::Task<void> PluginMediaCameraSession::releaseController(Weak weak) {
  std::shared_ptr<MediaCameraController> controller;
  {
    auto self = weak.lock();
    if (!self) co_return;
    // Both members are emptied before the await: capture, flash and still calls arriving while the
    // camera closes find no controller, and a second release has nothing to dispose.
    controller = std::exchange(self->m_controller, nullptr);
    self->m_controls.reset();
  }
  if (controller) co_await disposeQuietly(std::move(controller));
}

QCoro::Task<void> PluginMediaCameraSession::suspend() {
  ++m_startCounter;
  Weak weak = weak_from_this();
  Future<void> step = m_chain.enqueue([weak] { return releaseController(weak); });
  co_await step;
}

QCoro::Task<void> PluginMediaCameraSession::stop() {
  // From here current() is false for every counter, including one taken by a later start, so
  // nothing queued afterwards opens a camera.
  m_stopped = true;
  ++m_startCounter;
  m_retainedPreview.reset();
  Weak weak = weak_from_this();
  Future<void> step = m_chain.enqueue([weak] { return releaseController(weak); });
  co_await step;
}

QCoro::Task<MediaImage> PluginMediaCameraSession::takeMatchedPicture(
    std::shared_ptr<MediaCameraController> controller) {
  const MediaFile file = co_await controller->takePicture();
  MediaImage image = co_await MediaCaptureFile::read(file);
  co_return co_await MediaCaptureOrientation::matchPreview(
      std::move(image), controller->description().facing() == MediaCameraFacing::front);
}

QCoro::Task<std::optional<MediaImage>> PluginMediaCameraSession::capture() {
  // Noted, not raised: a picture does not overtake other work. If the counter is 3 at the call and
  // a suspend makes it 4 before the image is ready, the image is dropped.
  const std::uint64_t counter = m_startCounter;
  std::shared_ptr<MediaCameraController> controller = m_controller;
  if (!controller || !controller->isInitialized()) co_return std::nullopt;
  Weak weak = weak_from_this();
  try {
    MediaImage image = co_await takeMatchedPicture(controller);
    auto self = weak.lock();
    if (!self || !self->current(counter)) co_return std::nullopt;
    co_return image;
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<void> PluginMediaCameraSession::retainCurrentPreview() {
  std::shared_ptr<MediaCameraController> controller = m_controller;
  if (!controller || !controller->isInitialized()) co_return;
  m_retainedPreview.reset();
  Weak weak = weak_from_this();
  try {
    co_await controller->setFlashMode(MediaCameraTorch::off);
    {
      auto self = weak.lock();
      if (!self || self->m_stopped || self->m_controller != controller) co_return;
    }
    MediaImage still = co_await takeMatchedPicture(controller);
    auto self = weak.lock();
    // Compares the controller rather than the counter, so a start that has merely raised the
    // counter does not void the still while this camera is in place.
    if (self && !self->m_stopped && self->m_controller == controller) {
      self->m_retainedPreview = std::move(still.bytes);
    }
  } catch (...) {
    // No still: the sheet shows its plain placeholder while the other camera opens.
  }
}

QCoro::Task<bool> PluginMediaCameraSession::setFlashMode(MediaCameraFlashMode mode) {
  std::shared_ptr<MediaCameraController> controller = m_controller;
  if (!controller || !controller->isInitialized()) co_return false;
  Weak weak = weak_from_this();
  const bool front = controller->description().facing() == MediaCameraFacing::front;
  try {
    // A front camera accepts "on" without lighting anything.
    co_await controller->setFlashMode(!front && mode == MediaCameraFlashMode::on
                                          ? MediaCameraTorch::torch
                                          : MediaCameraTorch::off);
  } catch (...) {
    // A front camera's refusal is not a failure; the answer then depends on whether this
    // controller is still the current one.
    if (!front) co_return false;
  }
  auto self = weak.lock();
  co_return self && self->m_controller == controller;
}

// Counter and controls are noted when the call is made, not when its turn comes. An adjustment
// overtaken by a camera switch thus answers false rather than acting on the next camera's
// controls.
QCoro::Task<bool> PluginMediaCameraSession::adjust(Adjustment action) {
  const std::uint64_t counter = m_startCounter;
  std::shared_ptr<MediaCameraControls> controls = m_controls;
  Weak weak = weak_from_this();
  auto step = [weak, counter, controls, action = std::move(action)]() -> QCoro::Task<bool> {
    {
      auto self = weak.lock();
      if (!self || !self->current(counter) || !controls || self->m_controls != controls) {
        co_return false;
      }
    }
    const bool done = co_await action(controls);
    auto self = weak.lock();
    co_return done&& self && self->current(counter);
  };
  Future<bool> result = m_chain.enqueue(std::move(step));
  co_return co_await result;
}

QCoro::Task<bool> PluginMediaCameraSession::focusAt(QPointF point) {
  co_return co_await adjust(
      [point](std::shared_ptr<MediaCameraControls> controls) { return controls->focusAt(point); });
}

QCoro::Task<bool> PluginMediaCameraSession::setZoom(double zoom) {
  co_return co_await adjust(
      [zoom](std::shared_ptr<MediaCameraControls> controls) { return controls->setZoom(zoom); });
}

QCoro::Task<void> PluginMediaCameraSession::bindPreview(std::string cameraId) {
  const std::uint64_t counter = m_startCounter;
  Weak weak = weak_from_this();
  auto step = [weak, counter, cameraId = std::move(cameraId)]() -> QCoro::Task<void> {
    auto self = weak.lock();
    // The preview binds itself on this platform: nothing to ask the controls.
    if (!self || !self->current(counter) || !self->m_controller ||
        self->m_controller->description().id != cameraId) {
      co_return;
    }
    co_return;
  };
  Future<void> result = m_chain.enqueue(std::move(step));
  co_await result;
}

}  // namespace trevix
