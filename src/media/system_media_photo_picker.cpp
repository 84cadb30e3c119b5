/*
 * Awaits the dialog for the chosen files, then checks and reads them one by one into images,
 * stopping at the first exception.
 */
#include "media/system_media_photo_picker.h"

#include "base/error.h"

#include <filesystem>
#include <system_error>

namespace trevix {

QCoro::Task<std::vector<MediaImage>> SystemMediaPhotoPicker::select() {
  Dialog dialog = m_dialog;
  const std::vector<MediaFile> files = co_await dialog(kImageQuality);
  std::vector<MediaImage> images;
  images.reserve(files.size());
  // One after the other, in the dialog's order.
  for (const MediaFile& file : files) {
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(file.path, unknown);
    // A file of exactly 33,554,432 bytes passes. When the size cannot be determined, the read
    // decides.
    if (!unknown && size > kMaximumFileBytes) {
      throw Error("image_too_large", "The image " + file.name + " is larger than 32 MB.");
    }
    images.push_back(co_await MediaImageReader::read(file));
  }
  co_return images;
}

}  // namespace trevix
