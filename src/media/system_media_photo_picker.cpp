#include "media/system_media_photo_picker.h"

namespace trevix {

QCoro::Task<std::vector<MediaImage>> SystemMediaPhotoPicker::select() {
  Dialog dialog = m_dialog;
  const std::vector<MediaFile> files = co_await dialog(kImageQuality);
  std::vector<MediaImage> images;
  images.reserve(files.size());
  // One after the other, in the dialog's order.
  for (const MediaFile& file : files) images.push_back(co_await MediaImageReader::read(file));
  co_return images;
}

}  // namespace trevix
