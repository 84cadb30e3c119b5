#pragma once

// Every photo handed between the camera, the photo picker and the composer is a MediaImage: the
// encoded bytes of one image with a file name and a MIME type. The functions that make one from a
// picked or captured file, and the mirroring of a front camera's photo, live here.

#include <QtCore/QByteArray>

#include <qcoro/qcorotask.h>

#include <string>
#include <string_view>

namespace trevix {

struct MediaImage {
  QByteArray bytes;
  std::string name;
  std::string mimeType;

  friend bool operator==(const MediaImage&, const MediaImage&) = default;
};

// A file from the pickers or the camera: its path and its display name.
struct MediaFile {
  std::string path;
  std::string name;
};

// The MIME type of a file name's last extension, case-insensitive; "image/jpeg" for any other.
std::string mediaMimeTypeForName(std::string_view path);

namespace MediaImageReader {
// Fails "invalid_state" ("Empty media image") for a file without bytes; file errors pass through.
QCoro::Task<MediaImage> read(MediaFile file);
}  // namespace MediaImageReader

namespace MediaCaptureFile {
// Reads a camera's temporary file and deletes it, whether the read succeeds or not.
QCoro::Task<MediaImage> read(MediaFile file);
}  // namespace MediaCaptureFile

namespace MediaCaptureOrientation {
// A front camera's photo mirrored left to right as PNG, so that it looks like the preview; any
// other photo unchanged. Decoding runs off the loop.
QCoro::Task<MediaImage> matchPreview(MediaImage image, bool front);
}  // namespace MediaCaptureOrientation

}  // namespace trevix
