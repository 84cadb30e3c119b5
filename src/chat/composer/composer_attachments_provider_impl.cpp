/*
 * Runs the photo, camera and sketch acquisitions and hands their results to the draft provider.
 * Photos and camera share acquire(), which notes the scope, awaits a picking step and adds the
 * pictures; one flag keeps the two from overlapping. The camera's step waits on a request that
 * finishCamera() completes, whether with a picture, a cancel, a change of scope or dispose().
 * Sketches bypass that flag and go to the target their caller names.
 */
#include "chat/composer/composer_attachments_provider_impl.h"

#include "base/async/launch.h"
#include "base/log.h"
#include "chat/composer/composer_draft_provider_impl.h"
#include "media/system_media_photo_picker.h"

#include <utility>

namespace trevix {

std::shared_ptr<ComposerAttachmentsProviderImpl> ComposerAttachmentsProviderImpl::create(
    std::shared_ptr<ComposerDraftProviderImpl> drafts,
    std::shared_ptr<SystemMediaPhotoPicker> photoPicker, DebugLog& log) {
  std::shared_ptr<ComposerAttachmentsProviderImpl> provider(
      new ComposerAttachmentsProviderImpl(std::move(drafts), std::move(photoPicker), log));
  // The listener needs weak_from_this(), which is still empty inside the constructor, so start()
  // runs once the shared_ptr owns the object.
  provider->start();
  return provider;
}

ComposerAttachmentsProviderImpl::ComposerAttachmentsProviderImpl(
    std::shared_ptr<ComposerDraftProviderImpl> drafts,
    std::shared_ptr<SystemMediaPhotoPicker> photoPicker, DebugLog& log)
    : m_drafts(std::move(drafts)), m_photoPicker(std::move(photoPicker)), m_log(log) {}

ComposerAttachmentsProviderImpl::~ComposerAttachmentsProviderImpl() {
  if (!m_disposed) dispose();
}

void ComposerAttachmentsProviderImpl::start() {
  // The draft provider is held by this object, so a strong reference in its listener would form a
  // cycle and keep both alive.
  const std::weak_ptr<ComposerAttachmentsProviderImpl> self = weak_from_this();
  m_draftListener = m_drafts->addListener([self] {
    if (const auto provider = self.lock()) provider->onDraftsChanged();
  });
}

// Switching conversations closes the camera: its picture belongs to the scope that opened it.
void ComposerAttachmentsProviderImpl::onDraftsChanged() {
  if (m_disposed || !m_cameraRequest) return;
  // Draft notifications also come for typing and attachments, so the camera closes only when the
  // scope really differs from the one that opened it.
  if (m_drafts->scope() != m_cameraOwner) finishCamera(m_cameraGeneration);
}

QCoro::Task<void> ComposerAttachmentsProviderImpl::photos() {
  const std::shared_ptr<SystemMediaPhotoPicker> picker = m_photoPicker;
  PickerStep pick = [picker]() -> QCoro::Task<std::vector<MediaImage>> {
    // Without a picker the list is empty, which acquire() treats like a cancelled pick: nothing is
    // added and no failure is reported.
    if (!picker) co_return std::vector<MediaImage>{};
    co_return co_await picker->select();
  };
  co_await acquire(std::move(pick), Source::photos);
}

QCoro::Task<void> ComposerAttachmentsProviderImpl::camera() {
  const auto guard = weakGuard(this);
  PickerStep pick = [guard]() -> QCoro::Task<std::vector<MediaImage>> {
    // The request is made while the provider is held and awaited without it; dispose() ends it.
    std::optional<QCoro::Task<std::vector<MediaImage>>> requesting;
    if (const auto self = guard.lock()) requesting.emplace(self->requestCamera());
    if (!requesting) co_return std::vector<MediaImage>{};
    co_return co_await std::move(*requesting);
  };
  co_await acquire(std::move(pick), Source::camera);
}

QCoro::Task<std::vector<MediaImage>> ComposerAttachmentsProviderImpl::requestCamera() {
  Completer<std::optional<MediaImage>> request;
  m_cameraOwner = m_drafts->scope();
  m_cameraRequest = request;
  // The new number makes calls from an earlier panel stale: once a second request is open as
  // generation 2, finishCamera(1) does nothing.
  ++m_cameraGeneration;
  notifyListeners();
  // After this wait only locals are used, because the provider may be gone by the time the request
  // completes.
  const std::optional<MediaImage> image = co_await request.future();
  if (!image) co_return std::vector<MediaImage>{};
  co_return std::vector<MediaImage>{*image};
}

QCoro::Task<void> ComposerAttachmentsProviderImpl::acquire(PickerStep pick, Source source) {
  // A second request made while one is running is dropped, not queued.
  if (m_disposed || m_acquiring) co_return;
  m_acquiring = true;
  // Taken before the first wait, so a later switch of conversation cannot redirect the pictures.
  const std::optional<ComposerDraftScope> owner = m_drafts->scope();
  // Not a WeakGuard: a provider disposed meanwhile still clears its flag and adds nothing.
  const std::weak_ptr<ComposerAttachmentsProviderImpl> weak = weak_from_this();
  std::exception_ptr failure;
  try {
    const std::vector<MediaImage> images = co_await pick();
    if (const auto self = weak.lock(); !self || self->m_disposed) {
      if (self) self->m_acquiring = false;
      co_return;
    }
    std::vector<PendingAttachment> attachments;
    // The attachments are added together after the loop: if the second of three images throws,
    // none of the three reaches the draft and one failure is reported.
    for (const MediaImage& image : images) {
      attachments.push_back(co_await PendingAttachment::fromImageBytes(image.bytes.toStdString(),
                                                                       image.mimeType, image.name));
    }
    // Each conversion above may suspend, so the provider has to be looked up again.
    const auto self = weak.lock();
    if (!self) co_return;
    if (!self->m_disposed && owner && !attachments.empty()) {
      self->m_drafts->addAttachments(std::move(attachments), *owner);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = weak.lock();
  if (!self) co_return;
  // Success and failure both come through here; leaving the flag set would block later photo and
  // camera requests.
  self->m_acquiring = false;
  if (failure && !self->m_disposed && owner) {
    self->m_drafts->reportFailure(
        source == Source::photos ? ComposerFailure::photos : ComposerFailure::camera, *owner);
  }
}

void ComposerAttachmentsProviderImpl::finishCamera(std::uint64_t generation,
                                                   std::optional<MediaImage> image) {
  // A request is finished at most once: a stale generation or a repeated call ends here.
  if (generation != m_cameraGeneration || !m_cameraRequest) return;
  // The request leaves the member before it is completed, so code run by the completion already
  // finds the camera closed, and a nested finishCamera() returns at once.
  const Completer<std::optional<MediaImage>> request = *m_cameraRequest;
  m_cameraRequest.reset();
  m_frontFlashIlluminated = false;
  request.complete(std::move(image));
  if (!m_disposed) notifyListeners();
}

bool ComposerAttachmentsProviderImpl::frontFlashIlluminated() const {
  return m_cameraRequest && m_frontFlashIlluminated.value_or(false);
}

void ComposerAttachmentsProviderImpl::reportFrontFlash(bool illuminated, std::uint64_t generation) {
  if (m_disposed || !m_cameraRequest || generation != m_cameraGeneration) return;
  // A flash state not yet reported counts as dark, so a first report of false notifies nobody.
  if (m_frontFlashIlluminated.value_or(false) == illuminated) return;
  m_frontFlashIlluminated = illuminated;
  notifyListeners();
}

QCoro::Task<bool> ComposerAttachmentsProviderImpl::sketch(RenderStep render,
                                                          ComposerDraftScope target) {
  const auto guard = weakGuard(this);
  std::exception_ptr failure;
  try {
    PendingAttachment attachment = co_await render();
    // The rendering may outlast the provider; then the sketch is dropped and the caller gets
    // false, with no failure reported.
    const auto self = guard.lock();
    if (!self) co_return false;
    self->m_drafts->addAttachments({std::move(attachment)}, target);
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self) co_return false;
  self->m_log.failure("Trevix Rivu sketch attachment failed", failure);
  self->m_drafts->reportFailure(ComposerFailure::sketch, target);
  co_return false;
}

void ComposerAttachmentsProviderImpl::dispose() {
  if (m_disposed) return;
  // Set before the camera is finished, so finishCamera() skips its notification and the
  // acquisition it wakes adds nothing.
  m_disposed = true;
  m_drafts->removeListener(m_draftListener);
  finishCamera(m_cameraGeneration);
  Listenable::dispose();
}

}  // namespace trevix
