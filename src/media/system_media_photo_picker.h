#pragma once

// Lets the user pick several photos for the composer: the desktop's image dialog (several files,
// image quality 88 of 100) and each picked file read in the dialog's order. No files: an empty
// list; a read that fails fails the whole selection, and so does a file larger than any image the
// chat can show, which is refused before it is read.
//
// Lifetime: owned by the composer for its life, on the engine's loop; the caller keeps it alive
// while `select` runs.

#include "media/media_image.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace trevix {

class SystemMediaPhotoPicker {
 public:
  static constexpr int kImageQuality = 88;
  // The image caches' own bound on one image.
  static constexpr std::uintmax_t kMaximumFileBytes = 33'554'432;
  // The system image dialog: the files the user chose (several, `quality` 0..100).
  using Dialog = std::function<QCoro::Task<std::vector<MediaFile>>(int quality)>;

  explicit SystemMediaPhotoPicker(Dialog dialog) : m_dialog(std::move(dialog)) {}

  QCoro::Task<std::vector<MediaImage>> select();

 private:
  Dialog m_dialog;
};

}  // namespace trevix
