#pragma once

// The composer's image acquisitions for one chat session: photos from the system picker, one
// picture from the composer camera and sketches rendered to PNG. Each result goes to the draft of
// the scope that was current when its acquisition began, never to whatever scope is current when
// it arrives.
//
// Lifetime: made lazily and disposed by the chat session binding, held by std::shared_ptr; the
// draft provider and the log must outlive it. Its acquisitions hold it through a WeakGuard and add
// nothing once it is disposed; dispose() closes an open camera with nothing, so an acquisition
// waiting on it ends. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "chat/composer/composer_draft_scope.h"
#include "chat/conversation/pending_attachment.h"
#include "media/media_image.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace trevix {

class ComposerDraftProviderImpl;
class DebugLog;
class SystemMediaPhotoPicker;

class ComposerAttachmentsProviderImpl final
    : public Listenable,
      public std::enable_shared_from_this<ComposerAttachmentsProviderImpl> {
 public:
  using RenderStep = std::function<QCoro::Task<PendingAttachment>()>;

  static std::shared_ptr<ComposerAttachmentsProviderImpl> create(
      std::shared_ptr<ComposerDraftProviderImpl> drafts,
      std::shared_ptr<SystemMediaPhotoPicker> photoPicker, DebugLog& log);
  ~ComposerAttachmentsProviderImpl() override;

  QCoro::Task<void> photos();
  QCoro::Task<void> camera();
  void finishCamera(std::uint64_t generation, std::optional<MediaImage> image = std::nullopt);
  bool frontFlashIlluminated() const;
  void reportFrontFlash(bool illuminated, std::uint64_t generation);
  // Whether the rendered sketch was added to `target`.
  QCoro::Task<bool> sketch(RenderStep render, ComposerDraftScope target);
  void dispose();

  bool isDisposed() const { return m_disposed; }
  // The camera panel is open while a request is pending; it is keyed by the generation.
  bool cameraOpen() const { return m_cameraRequest.has_value(); }
  std::uint64_t cameraGeneration() const { return m_cameraGeneration; }

 private:
  using PickerStep = std::function<QCoro::Task<std::vector<MediaImage>>()>;
  enum class Source { photos, camera };

  ComposerAttachmentsProviderImpl(std::shared_ptr<ComposerDraftProviderImpl> drafts,
                                  std::shared_ptr<SystemMediaPhotoPicker> photoPicker,
                                  DebugLog& log);
  void start();
  QCoro::Task<void> acquire(PickerStep pick, Source source);
  QCoro::Task<std::vector<MediaImage>> requestCamera();
  void onDraftsChanged();

  std::shared_ptr<ComposerDraftProviderImpl> m_drafts;
  std::shared_ptr<SystemMediaPhotoPicker> m_photoPicker;
  DebugLog& m_log;
  Listenable::ListenerId m_draftListener = 0;
  bool m_disposed = false;
  bool m_acquiring = false;
  std::optional<Completer<std::optional<MediaImage>>> m_cameraRequest;
  std::optional<ComposerDraftScope> m_cameraOwner;
  std::uint64_t m_cameraGeneration = 0;
  std::optional<bool> m_frontFlashIlluminated;
};

}  // namespace trevix
