/*
 * Follows an attached image from raw bytes to a pending attachment, on to the form that carries
 * its bytes in a data URL, and back again, then checks how repeats are dropped. The content digest
 * ties these together: it forms the id and the checksum, and it still finds a repeat when the ids
 * differ.
 */
#include "chat/conversation/chat_attachment_selection.h"

#include "base/crypto.h"
#include "base/text.h"
#include "support/run_task.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

std::string pngBytes(int width, int height, Qt::GlobalColor color) {
  QImage image(width, height, QImage::Format_RGB32);
  // A new QImage has uninitialised pixels, so without the fill the bytes, and the digests built on
  // them, could vary.
  image.fill(color);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return data.toStdString();
}

std::vector<std::string> pendingNames(const std::vector<PendingAttachment>& attachments) {
  std::vector<std::string> names;
  for (const auto& attachment : attachments) names.push_back(attachment.name);
  return names;
}

TEST(PendingAttachmentTest, AnImageGetsItsContentIdAndHeaderSize) {
  const std::string bytes = pngBytes(7, 3, Qt::red);
  const auto attachment =
      test::runTask(PendingAttachment::fromImageBytes(bytes, "image/png", "red.png"));
  EXPECT_EQ(attachment.id, "attachment-" + sha256Hex(bytes));
  EXPECT_EQ(attachment.width, 7);
  EXPECT_EQ(attachment.height, 3);

  // Bytes that can't be read as an image still give an attachment with a content id; only its size
  // is left unset.
  const auto broken =
      test::runTask(PendingAttachment::fromImageBytes("not an image", "image/png", "broken.png"));
  EXPECT_EQ(broken.id, "attachment-" + sha256Hex("not an image"));
  EXPECT_FALSE(broken.width);
  EXPECT_FALSE(broken.height);
}

TEST(PendingAttachmentTest, TheOptimisticAttachmentCarriesItsBytesAndComesBack) {
  const std::string bytes = pngBytes(2, 2, Qt::blue);
  const auto pending =
      test::runTask(PendingAttachment::fromImageBytes(bytes, "image/png", "blue.png"));
  const RivuAttachment optimistic = pending.optimisticAttachment();
  EXPECT_EQ(optimistic.id, pending.id);
  EXPECT_EQ(optimistic.url, "data:image/png;base64," + base64Encode(bytes));
  EXPECT_EQ(optimistic.transferLocator, optimistic.url);
  EXPECT_EQ(optimistic.kind, RivuAttachmentKind::image);
  EXPECT_EQ(optimistic.byteCount, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(optimistic.checksumSha256, sha256Hex(bytes));
  EXPECT_EQ(optimistic.availability, "transferReady");
  EXPECT_EQ(optimistic.retention, "ephemeralInput");

  // A blank type and a zero width count as missing: the type comes back as image/png and the width
  // as unset, while the height of 2 is kept.
  RivuAttachment saved = optimistic;
  saved.mimeType = " ";
  saved.width = 0;
  const auto back = PendingAttachment::fromEmbeddedAttachment(saved);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->bytes, bytes);
  EXPECT_EQ(back->id, pending.id);
  EXPECT_EQ(back->mimeType, "image/png");
  EXPECT_FALSE(back->width);
  EXPECT_EQ(back->height, 2);

  PendingAttachment nameless = pending;
  // A blank id must not be passed on, so one with a different prefix is made up in its place.
  nameless.id = "  ";
  EXPECT_THAT(nameless.optimisticAttachment().id, StartsWith("pending-attachment-"));
}

TEST(PendingAttachmentTest, OnlyDataUrlsWithContentComeBack) {
  // In turn a remote address, an empty payload, a payload that is not valid base64, and a data URL
  // with no comma or payload.
  for (const char* locator : {"https://storage.example/a.png", "data:image/png;base64,",
                              "data:image/png;base64,@@@", "data:image/png"}) {
    EXPECT_FALSE(PendingAttachment::fromEmbeddedAttachment(
        RivuAttachment{.id = "a", .url = locator, .transferLocator = locator}))
        << locator;
  }
}

TEST(ChatAttachmentSelectionTest, DropsRepeatsByIdOrDigestKeepingTheFirst) {
  const std::string photo = pngBytes(4, 4, Qt::green);
  const auto first = test::runTask(PendingAttachment::fromImageBytes(photo, "image/png", "one"));
  // Each copy repeats in one way only: this one has the first's bytes under a new id, and sameId
  // below has the id of other with new bytes.
  auto sameBytes = first;
  sameBytes.name = "copy under another name";
  sameBytes.id = "attachment-other";
  const auto other =
      test::runTask(PendingAttachment::fromImageBytes(pngBytes(4, 4, Qt::black), "image/png",
                                                      "two"));
  auto sameId = other;
  sameId.name = "same id";
  sameId.bytes = std::make_shared<const std::string>("different bytes");

  EXPECT_THAT(pendingNames(ChatAttachmentSelection::distinctPending(
                  {first, sameBytes, other, sameId})),
              ElementsAre("one", "two"));
  // A saved attachment with the photo's digest (any case) takes the photo's place.
  const RivuAttachment saved{.id = "saved-1", .checksumSha256 = text::toUpper(sha256Hex(photo))};
  EXPECT_THAT(pendingNames(ChatAttachmentSelection::distinctPending({first, other}, {saved})),
              ElementsAre("two"));

  const RivuAttachment plain{.id = ""};
  // The repeated saved entry collapses to one, but the two with no id and no digest have nothing
  // to be matched by and both stay: 1 + 2 = 3.
  EXPECT_EQ(ChatAttachmentSelection::distinctSaved({saved, saved, plain, plain}).size(), 3U);
}

}  // namespace
}  // namespace trevix
