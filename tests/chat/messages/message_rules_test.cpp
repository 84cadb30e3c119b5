/*
 * Checks the rules behind how a message is shown: which text it displays, how large an attachment
 * tile is, which key its delivery receipt gets, and where its images may be loaded from. Each rule
 * is called directly with values and compared with literal results, mostly from a table, so no
 * widget or network is involved. Image locators get the closest look, since they pass through two
 * filters: one for attachments, which also weighs whether the content is immutable, and a stricter
 * one for images in Markdown.
 */
#include "chat/messages/attachment_image_provider.h"
#include "chat/messages/message_attachment_tile.h"
#include "chat/messages/message_body_text.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

// Expected failure texts are resolved through the same resolver as the code under test, so
// rewording a string doesn't break these tests.
std::string resolved(const StringValue& value) {
  return value.resolve(AppStringResolver());
}

TEST(MessageBodyTextTest, ShowsTheBodyOrTheReadableFailureAsTheMessageKindAsks) {
  const std::string unknown = resolved(localized(FailureString::unknown));
  const std::string permission = resolved(localized(FailureString::permissionDenied));
  struct Case {
    const char* name;
    RivuMessage message;
    std::string expected;
  };
  // The author and the kind fields pick the rule, not the mere presence of a failure code: the
  // user row has one and still shows its text as typed. An action outcome drops its body for the
  // failure text, and a missing code reads as unknown. A lifecycle error turns "Ticket
  // failed\ndetails" into "Ticket failed", a line break and the permission text.
  const std::vector<Case> cases = {
      {"user text as typed",
       {.author = RivuMessageAuthor::user, .body = "hi\nthere", .failureCode = "x"},
       "hi\nthere"},
      {"action outcome shows its failure",
       {.author = RivuMessageAuthor::manager,
        .body = "ignored",
        .failureCode = "permission-denied",
        .agentOutputKind = "actionOutcome"},
       permission},
      {"unknown failure code reads as unknown",
       {.author = RivuMessageAuthor::manager, .body = "x", .agentOutputKind = "actionOutcome"},
       unknown},
      {"agent reply body",
       {.author = RivuMessageAuthor::worker, .body = "done\nmore"},
       "done\nmore"},
      {"lifecycle error: first line and failure",
       {.author = RivuMessageAuthor::system,
        .body = "Ticket failed\ndetails",
        .failureCode = "permission-denied",
        .notificationKind = "ticketLifecycle",
        .lifecycleKind = "errors"},
       "Ticket failed\n" + permission},
      {"lifecycle paused keeps the whole body",
       {.author = RivuMessageAuthor::system,
        .body = "Paused\nwhy",
        .notificationKind = "ticketLifecycle",
        .lifecycleKind = "providerPaused"},
       "Paused\nwhy"},
      {"other lifecycle: first line only",
       {.author = RivuMessageAuthor::system,
        .body = "Started\nwhy",
        .notificationKind = "ticketLifecycle",
        .lifecycleKind = "started"},
       "Started"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageBodyText::resolve(c.message, AppStringResolver()), c.expected) << c.name;
  }
}

TEST(MessageAttachmentTileTest, FitsTheNaturalSizeIntoTheRoomKeepingItsRatio) {
  struct Case {
    std::optional<std::int64_t> width, height;
    double roomWidth, roomHeight;
    MessageAttachmentTile::Size expected;
  };
  // Missing and zero sizes both give the 180 by 110 default. 3000 by 1000 in a room 300 wide is
  // scaled by 0.1 to 300 by 100. 100 by 1000 stops at a height of 320 although the room has 800,
  // which would leave a width of 32, so the minimum of 120 applies. In the last row the room's
  // height of 150 is the limit.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 400, 800, {180, 110}},
      {0, 0, 400, 800, {180, 110}},
      {3000, 1000, 300, 800, {300, 100}},
      {100, 1000, 400, 800, {120, 320}},  // the minimum width wins over the ratio
      {200, 100, 90, 800, {90, 45}},      // less room than the minimum width
      {1000, 1000, 400, 150, {150, 150}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageAttachmentTile::fit(c.width, c.height, c.roomWidth, c.roomHeight), c.expected)
        << c.width.value_or(-1) << "x" << c.height.value_or(-1) << " in " << c.roomWidth;
  }
  // Pixels are rounded up after scaling: 120.2 times 2 is 240.4 and becomes 241, so the decoded
  // image is never smaller than its tile.
  EXPECT_EQ(MessageAttachmentTile::decodeSize({120.2, 100}, 2),
            (MessageAttachmentTile::PixelSize{241, 200}));
}

TEST(MessageDeliveryReceiptTest, ANewDeliveryStateGivesANewKey) {
  // The state is part of the key, so a message that moves from sending to sent gets a different
  // key while its id stays the same.
  EXPECT_EQ(MessageDeliveryReceipt::key("m1", RivuMessageDeliveryState::sending),
            "trevix-code-message-delivery-m1-sending");
  EXPECT_NE(MessageDeliveryReceipt::key("m1", RivuMessageDeliveryState::sending),
            MessageDeliveryReceipt::key("m1", RivuMessageDeliveryState::sent));
  EXPECT_EQ(MessageDeliveryReceipt::status(RivuMessageDeliveryState::failed), "failed");
}

TEST(AttachmentImageProviderTest, ResolvesLocatorsToTheirSource) {
  using Kind = AttachmentImageSource::Kind;
  struct Case {
    const char* locator;
    bool immutable;
    std::optional<Kind> expected;
  };
  // The immutable flag picks between cached and network for a web address. Plain http is accepted
  // for the loopback address when immutable, but refused for a public host, and loopback over
  // https is refused without the flag. Blanks around a data address are trimmed, and a file path
  // resolves to nothing.
  const std::vector<Case> cases = {
      {" data:image/png;base64,AAAA ", false, Kind::embedded},
      {"https://storage.test/a.png", true, Kind::cached},
      {"http://127.0.0.1:9000/a.png", true, Kind::cached},
      {"https://images.example.com/a.png", false, Kind::network},
      {"http://images.example.com/a.png", false, std::nullopt},
      {"https://127.0.0.1/a.png", false, std::nullopt},
      {"ftp://example.com/a.png", true, std::nullopt},
      {"https:///nohost", true, std::nullopt},
      {"", true, std::nullopt},
      {"/etc/passwd", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto source = AttachmentImageProvider::resolveLocator(c.locator, c.immutable);
    // Presence is asserted before the kind is compared, because both optionals are dereferenced on
    // the next line.
    ASSERT_EQ(source.has_value(), c.expected.has_value()) << c.locator;
    if (source) EXPECT_EQ(source->kind, *c.expected) << c.locator;
  }
}

TEST(AttachmentImageProviderTest, MarkdownImagesLoadOnlyFromPublicHttpsHosts) {
  struct Case {
    const char* address;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"https://images.example.com/a.png", true},
      {"https://93.184.216.34/a.png", true},
      {"https://[2606:4700::1111]/a.png", true},
      {"http://images.example.com/a.png", false},
      {"https://localhost/a.png", false},
      {"https://app.localhost/a.png", false},
      {"https://printer.local/a.png", false},
      {"https://intranet/a.png", false},
      {"https://127.0.0.1/a.png", false},
      {"https://10.1.2.3/a.png", false},
      {"https://172.20.0.1/a.png", false},
      {"https://192.168.1.1/a.png", false},
      {"https://169.254.169.254/latest/meta-data", false},
      {"https://100.64.0.1/a.png", false},
      {"https://0.0.0.0/a.png", false},
      {"https://[::1]/a.png", false},
      {"https://[fe80::1]/a.png", false},
      {"https://[fd00::1]/a.png", false},
      {"https://[::ffff:127.0.0.1]/a.png", false},
      {"https://user@images.example.com/a.png", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttachmentImageProvider::isPublicHttpsAddress(c.address), c.admitted) << c.address;
  }
}

TEST(AttachmentImageProviderTest, TriesTheTransferLocatorBeforeTheUrl) {
  RivuAttachment attachment{.url = "https://storage.test/b.png"};
  attachment.transferLocator = "data:image/png;base64,AAAA";
  EXPECT_EQ(AttachmentImageProvider::resolve(attachment)->kind,
            AttachmentImageSource::Kind::embedded);
  // A transfer locator that can't be resolved doesn't end the search: the url is tried next. It
  // comes back as cached, the kind the table above gives for immutable content.
  attachment.transferLocator = "not an address";
  EXPECT_EQ(
      AttachmentImageProvider::resolve(attachment),
      (AttachmentImageSource{AttachmentImageSource::Kind::cached, "https://storage.test/b.png"}));
}

}  // namespace
}  // namespace trevix
