/*
 * Checks the pure functions behind a ticket's request evidence: quoting the excerpt, choosing and
 * classifying an image address, and working out the size at which a thumbnail is decoded. A last
 * test covers the labels of worker models. Values go in and results come out, so no provider or
 * fixture is needed.
 */
#include "shell/texts/chat_worker_profile_text.h"
#include "shell/texts/ticket_request_evidence_text.h"

#include "models/rivu_ticket.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using Evidence = TicketRequestEvidenceText;
using Kind = TicketRequestEvidenceImageSource::Kind;

// Text and author are both trimmed. Blank text gives an empty string even with an author, while a
// single attachment is enough to make the evidence count as present, whatever the text.
TEST(TicketRequestEvidenceTest, TheExcerptIsQuotedWithItsAuthor) {
  EXPECT_EQ(Evidence::excerpt("  Make it blue ", std::nullopt), "\u201CMake it blue\u201D");
  EXPECT_EQ(Evidence::excerpt("Make it blue", " Ann "), "\u201CMake it blue\u201D \u2014 Ann");
  EXPECT_EQ(Evidence::excerpt("   ", "Ann"), "");
  EXPECT_TRUE(Evidence::isEmpty({}, std::string("   ")));
  EXPECT_FALSE(Evidence::isEmpty({RivuAttachment{}}, std::nullopt));
}

TEST(TicketRequestEvidenceTest, OnlyDataAndWebAddressesWithAHostGiveAnImage) {
  struct Case {
    const char* locator;
    std::optional<Kind> kind;
  };
  // Spaces around an address are ignored. The address with three slashes has a web scheme but an
  // empty host, so it gives no image.
  const Case cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", Kind::embedded},
      {" https://storage.example/a.png ", Kind::remote},
      {"http://127.0.0.1:8900/a.png", Kind::remote},
      {"https:///a.png", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://storage.example/a.png", std::nullopt},
      {"not a uri at all %%", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto source = Evidence::resolveLocator(c.locator);
    // Stops the test on a mismatch, because the next line reads both values and needs them to
    // exist.
    ASSERT_EQ(source.has_value(), c.kind.has_value()) << c.locator;
    if (source) EXPECT_EQ(source->kind, *c.kind) << c.locator;
  }
}

// The transfer locator comes first whenever it holds more than spaces, as the second half shows by
// setting it while the url stays in place.
TEST(TicketRequestEvidenceTest, ABlankTransferLocatorFallsBackToTheUrl) {
  RivuAttachment image;
  image.transferLocator = "   ";
  image.url = "https://storage.example/b.png";
  const auto source = Evidence::resolve(image);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->locator, "https://storage.example/b.png");
  image.transferLocator = "https://storage.example/c.png";
  EXPECT_EQ(Evidence::resolve(image)->locator, "https://storage.example/c.png");
}

// The square has a side of 40 times the ratio, so a ratio of 2.0 gives 80 and 1.25 gives 50. For
// 1200 by 600 the height is bound to 80 and the width is left at 0, without a bound. Equal sides,
// or a missing or zero size, bind both.
TEST(TicketRequestEvidenceTest, ThumbnailsDecodeTheShorterSideToTheSquare) {
  struct Case {
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    double ratio;
    QSize bounds;
  };
  const Case cases[] = {
      {1200, 600, 2.0, QSize(0, 80)},        {600, 1200, 2.0, QSize(80, 0)},
      {500, 500, 1.5, QSize(60, 60)},        {std::nullopt, 600, 2.0, QSize(80, 80)},
      {0, 600, 1.0, QSize(40, 40)},          {1200, 600, 1.25, QSize(0, 50)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Evidence::decodeBounds(c.width, c.height, c.ratio), c.bounds);
  }
}

TEST(ChatWorkerProfileTextTest, EveryModelReadsAsItsTier) {
  EXPECT_EQ(ChatWorkerProfileText::modelLabel(std::string("simple")), "Simple");
  EXPECT_EQ(ChatWorkerProfileText::modelLabel(std::string("normal")), "Normal");
  EXPECT_EQ(ChatWorkerProfileText::modelLabel(std::string("complex")), "Complex");
  // Without a stored model the label must match that of the model resolveWorkerModel falls back
  // to.
  EXPECT_EQ(ChatWorkerProfileText::modelLabel(resolveWorkerModel(std::nullopt)),
            ChatWorkerProfileText::modelLabel(std::nullopt));
}

}  // namespace
}  // namespace trevix
