/*
 * Turns image files into MediaImage values and mirrors front camera photos. A captured file goes
 * through MediaCaptureFile::read, which reads it with MediaImageReader::read and deletes it;
 * matchPreview then hands a front camera's photo to mirroredAsPng through runBlocking. Failures
 * travel as exceptions, and no state is kept between calls.
 */
#include "media/media_image.h"

#include "base/async/blocking.h"
#include "base/error.h"
#include "base/text.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>

#include <algorithm>

namespace trevix {
namespace {

// The text after the last "." of the last "/"-separated part, lower-cased; empty without one.
std::string mediaExtensionOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Cutting at the slash first keeps a dot in a folder name out of the search: "shots.d/photo" has
  // no extension.
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : text::toLower(last.substr(dot + 1));
}

QByteArray readMediaFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    throw Error("file_unreadable",
                "The file " + path + " could not be read: " + file.errorString().toStdString());
  }
  return file.readAll();
}

void removeMediaFile(const std::string& path) {
  if (path.empty()) return;
  // Failures ignored: the file may already be gone.
  QFile::remove(QString::fromStdString(path));
}

// The old name without its last extension, with ".png".
std::string pngNameOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // "shot.jpg" becomes "shot.png". A trailing dot does not count as an extension, so "shot."
  // becomes "shot..png".
  const bool hasExtension = dot != std::string::npos && dot + 1 < name.size() &&
                            name.find('.', dot + 1) == std::string::npos;
  return (hasExtension ? name.substr(0, dot) : name) + ".png";
}

MediaImage mirroredAsPng(MediaImage image) {
  QImage frame;
  {
    QBuffer buffer(&image.bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!reader.read(&frame)) {
      // A HEIC photo, say, where no decoder for it is installed: the caller keeps its bytes.
      throw Error("image_decode_failed",
                  "The image " + image.name + " (" + image.mimeType +
                      ") could not be decoded: " + reader.errorString().toStdString());
    }
  }
  QImage rendered(frame.size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage starts with undefined pixels, which would show through where the frame is
  // translucent.
  rendered.fill(Qt::transparent);
  {
    QPainter painter(&rendered);
    // Scaling alone would draw the frame to the left of the canvas. With the shift, x lands at
    // width - x: in a frame 100 pixels wide, the left edge 0 goes to 100 and the right edge 100 to
    // 0.
    painter.translate(frame.width(), 0);
    painter.scale(-1, 1);
    painter.drawImage(0, 0, frame);
  }
  QByteArray png;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    rendered.save(&buffer, "PNG");
  }
  if (png.isEmpty()) throw Error("invalid_state", "Camera image encoding failed.");
  return MediaImage{std::move(png), pngNameOf(image.name), "image/png"};
}

}  // namespace

std::string mediaMimeTypeForName(std::string_view path) {
  const std::string extension = mediaExtensionOf(path);
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "heic" || extension == "heif") return "image/heic";
  if (extension == "webp") return "image/webp";
  return "image/jpeg";
}

QCoro::Task<MediaImage> MediaImageReader::read(MediaFile file) {
  QByteArray bytes = readMediaFile(file.path);
  if (bytes.isEmpty()) throw Error("invalid_state", "Empty media image");
  // The type is derived from the path, not from the display name, so the two may carry different
  // extensions.
  co_return MediaImage{std::move(bytes), file.name, mediaMimeTypeForName(file.path)};
}

QCoro::Task<MediaImage> MediaCaptureFile::read(MediaFile file) {
  MediaImage image;
  try {
    image = co_await MediaImageReader::read(file);
  } catch (...) {
    removeMediaFile(file.path);
    throw;
  }
  removeMediaFile(file.path);
  co_return image;
}

QCoro::Task<MediaImage> MediaCaptureOrientation::matchPreview(MediaImage image, bool front) {
  // Photos from other cameras skip the decoding and keep their format and name.
  if (!front) co_return image;
  co_return co_await runBlocking(
      [image = std::move(image)]() mutable { return mirroredAsPng(std::move(image)); });
}

}  // namespace trevix
