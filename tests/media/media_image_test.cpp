/*
 * Checks how photos become in-memory images: the MIME type taken from a name, a capture file that
 * its read uses up, the mirroring of front camera shots, and a picker that reads several chosen
 * files. The coroutines are run to completion with runTask, against real files in a temporary
 * directory where files are involved. A small generated PNG serves as the sample picture, so
 * contents and left-right orientation can be checked without stored fixtures.
 */
#include "media/media_image.h"
#include "media/system_media_photo_picker.h"

#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trevix {
namespace {

// Columns 0 and 1 are red, 2 and 3 blue, so a horizontal flip changes every pixel while a vertical
// one changes none. Tests compare the results of separate calls byte for byte, which relies on the
// encoder giving the same bytes each time.
QByteArray twoColourPng() {
  QImage image(4, 2, QImage::Format_ARGB32);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) image.setPixelColor(x, y, x < 2 ? Qt::red : Qt::blue);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

TEST(MediaImage, TheMimeTypeComesFromTheLastExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Letter case does not matter, and a name without an extension falls back to image/jpeg. In
  // "dir.png/photo" the dot belongs to the directory, so it does not count as an extension.
  const Case cases[] = {
      {"a/photo.png", "image/png"},       {"photo.GIF", "image/gif"},
      {"IMG_1.HEIF", "image/heic"},       {"x.heic", "image/heic"},
      {"x.webp", "image/webp"},           {"x.jpeg", "image/jpeg"},
      {"noextension", "image/jpeg"},      {"dir.png/photo", "image/jpeg"},
      {"archive.png.webp", "image/webp"}, {"", "image/jpeg"},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaMimeTypeForName(c.path), c.mime) << c.path;
}

TEST(MediaImage, ACapturedFileIsReadThenRemovedOnBothPaths) {
  test::TempDir dir;
  const auto photo = dir / "capture.PNG";
  test::writeFile(photo, twoColourPng().toStdString());
  const MediaImage image =
      test::runTask(MediaCaptureFile::read(MediaFile{photo.string(), "capture.PNG"}));
  EXPECT_EQ(image.name, "capture.PNG");
  EXPECT_EQ(image.mimeType, "image/png");
  EXPECT_EQ(image.bytes, twoColourPng());
  EXPECT_FALSE(std::filesystem::exists(photo));

  // The file must go even though the read throws, or failed captures would pile up on disk.
  const auto empty = dir / "empty.jpg";
  test::writeFile(empty, "");
  EXPECT_THAT(
      [&] {
        test::runTask(MediaCaptureFile::read(MediaFile{empty.string(), "e.jpg"}));
      },
      test::ThrowsCode("invalid_state", "Empty media image"));
  EXPECT_FALSE(std::filesystem::exists(empty));
}

TEST(MediaImage, AFrontCameraPhotoIsMirroredToPngAndABackOneKept) {
  // The bytes are PNG although the type says JPEG, so decoding has to go by content. Only the last
  // extension is replaced, which keeps the "v2" in the name.
  const MediaImage photo{twoColourPng(), "shot.v2.jpg", "image/jpeg"};
  const MediaImage back = test::runTask(MediaCaptureOrientation::matchPreview(photo, false));
  EXPECT_EQ(back, photo);

  const MediaImage front = test::runTask(MediaCaptureOrientation::matchPreview(photo, true));
  EXPECT_EQ(front.name, "shot.v2.png");
  EXPECT_EQ(front.mimeType, "image/png");
  QImage mirrored;
  ASSERT_TRUE(mirrored.loadFromData(front.bytes, "PNG"));
  EXPECT_EQ(mirrored.size(), QSize(4, 2));
  // Column 0 now shows the old column 3, and column 3 the old column 0.
  EXPECT_EQ(mirrored.pixelColor(0, 0), QColor(Qt::blue));
  EXPECT_EQ(mirrored.pixelColor(3, 1), QColor(Qt::red));
}

// The literal is split because "f" is a hex digit and would otherwise join the \x18 escape. The
// explicit length of 12 is needed because the data starts with zero bytes, where a C string would
// end.
TEST(MediaImage, AnUndecodableFrontPhotoFailsClearly) {
  // Stock Qt has no HEIC decoder here: the caller keeps the bytes it handed in.
  const MediaImage heic{QByteArray("\0\0\0\x18"
                                   "ftypheic",
                                   12),
                        "IMG_2.HEIC", "image/heic"};
  EXPECT_THAT([&] { test::runTask(MediaCaptureOrientation::matchPreview(heic, true)); },
              test::ThrowsCode("image_decode_failed"));
}

TEST(MediaImage, ThePickerReadsEachChosenFileInOrderAndFailsAsAWhole) {
  test::TempDir dir;
  test::writeFile(dir / "b.png", twoColourPng().toStdString());
  test::writeFile(dir / "a.HEIC", "heic bytes");
  test::writeFile(dir / "empty.jpg", "");
  std::vector<MediaFile> chosen = {{(dir / "b.png").string(), "b.png"},
                                   {(dir / "a.HEIC").string(), "a.HEIC"}};
  int quality = 0;
  // The lambda captures by reference, so later edits to the chosen list reach the next select().
  // It returns a copy, which leaves the list intact for reuse.
  SystemMediaPhotoPicker picker([&](int asked) -> QCoro::Task<std::vector<MediaFile>> {
    quality = asked;
    co_return std::vector<MediaFile>(chosen);
  });
  const std::vector<MediaImage> images = test::runTask(picker.select());
  EXPECT_EQ(quality, 88);
  ASSERT_EQ(images.size(), 2U);
  EXPECT_EQ(images[0].mimeType, "image/png");
  EXPECT_EQ(images[1].name, "a.HEIC");
  EXPECT_EQ(images[1].mimeType, "image/heic");
  EXPECT_EQ(images[1].bytes, QByteArray("heic bytes"));
  // Picked files are the user's: reading never removes them.
  EXPECT_TRUE(std::filesystem::exists(dir / "b.png"));

  // Two readable files come before the empty one, yet the call throws and gives no partial list.
  chosen.push_back({(dir / "empty.jpg").string(), "empty.jpg"});
  EXPECT_THAT([&] { test::runTask(picker.select()); },
              test::ThrowsCode("invalid_state", "Empty media image"));
  chosen.clear();
  EXPECT_TRUE(test::runTask(picker.select()).empty());

  // A file larger than any image the chat shows is refused before it is read.
  const std::filesystem::path large = dir / "large.png";
  { std::ofstream(large, std::ios::binary) << "x"; }
  // Resizing takes the one-byte file to a single byte over the limit without writing that much
  // data.
  std::filesystem::resize_file(large, SystemMediaPhotoPicker::kMaximumFileBytes + 1);
  chosen = {{large.string(), "large.png"}};
  EXPECT_THAT([&] { test::runTask(picker.select()); },
              test::ThrowsCode("image_too_large", "The image large.png is larger than 32 MB."));
}

}  // namespace
}  // namespace trevix
