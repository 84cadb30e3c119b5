// The resident preview's pure rules: identities and their keys, the argument readers, the content
// size per presentation, the placement on a screen, and what a press does where.

#include "resident/resident_preview_arguments.h"
#include "resident/resident_preview_geometry.h"
#include "resident/trevix_rivu_preview_window_identity.h"

#include "base/value.h"
#include "shell/preview_entry/preview_instance_identity.h"
#include "support/error_matchers.h"

#include <gtest/gtest.h>

#include <string>

namespace trevix::test {
namespace resident_preview_rules_test {

using Identity = TrevixRivuPreviewWindowIdentity;
using Args = ResidentPreviewArguments;
using Geometry = ResidentPreviewGeometry;

// Deliberately untidy input: stray spaces, a line break and mixed case. It normalises to proj-a,
// T-12, user and S1, so project and owner become lower case, the ticket upper case, and the
// session is trimmed but keeps its case.
const Value kFields{
    {"project", " Proj-A "}, {"ticket", "t-12\n"}, {"owner", "User"}, {"session", " S1 "}};

TEST(ResidentPreviewRules, IdentitiesReadNestedOrAtTheTopAndNormalise) {
  const Identity nested = Identity::parse(Value{{"identity", kFields}, {"revision", 1}});
  const Identity top = Identity::parse(kFields);
  EXPECT_EQ(nested, top);
  EXPECT_EQ(top,
            (Identity{.project = "proj-a", .ticket = "T-12", .owner = "user", .session = "S1"}));
  // The instance key is a compact JSON array of the normalised parts in a fixed order. The ticket
  // key below leaves out owner and session, so previews of one ticket share it.
  EXPECT_EQ(top.instanceKey(), R"(["proj-a","T-12","user","S1"])");
  EXPECT_EQ(top.userTicketKey(), R"(["proj-a","T-12"])");
  EXPECT_EQ(top.identityMap().at("key"), top.instanceKey());
  EXPECT_TRUE(top.isUserOwned());

  // A nested identity that is no map leaves the top-level fields to be read.
  Value notAMap = kFields;
  notAMap["identity"] = "proj-a";
  EXPECT_EQ(Identity::parse(notAMap), top);

  struct Case {
    const char* field;
    Value value;
    const char* message;
  };
  // Two kinds of failure with different messages: a text that is blank once trimmed, and a value
  // that is no text at all. The second reads the same as a missing field, which is checked after
  // the loop.
  const Case failures[] = {
      {"session", "   ", "Preview identity fields must be non-empty after normalization."},
      {"ticket", "\n", "Preview identity fields must be non-empty after normalization."},
      {"session", 7, "Preview identity requires project, ticket, owner, and session."},
      {"owner", nullptr, "Preview identity requires project, ticket, owner, and session."},
  };
  for (const Case& c : failures) {
    // A fresh copy for each case keeps one broken field from spilling into the next.
    Value fields = kFields;
    fields[c.field] = c.value;
    EXPECT_THAT([&] { Identity::parse(fields); }, ThrowsCode("", c.message)) << c.field;
  }
  Value missing = kFields;
  missing.erase("project");
  EXPECT_THAT([&] { Identity::parse(missing); },
              ThrowsCode("", "Preview identity requires project, ticket, owner, and session."));
}

TEST(ResidentPreviewRules, AKeyWithASlashIsTheLibrarysOwnKey) {
  const Identity identity = Identity::parse(
      Value{{"project", "apps/shop"}, {"ticket", "a/1"}, {"owner", "user"}, {"session", "x/y"}});
  // JSON also permits a slash written with a backslash before it. Keys are compared as text, so
  // the plain form is required here.
  EXPECT_EQ(identity.instanceKey(), R"(["apps/shop","A/1","user","x/y"])");
  // The other identity type gets the ticket in lower case and still has to arrive at the same key.
  EXPECT_EQ(identity.instanceKey(),
            PreviewInstanceIdentity("apps/shop", "a/1", "user", "x/y").key());
  // The identity map carries its own key, so this sends a key with slashes through the comparison.
  EXPECT_NO_THROW(Args::verifyInstanceKey(Value{{"identity", identity.identityMap()}}, identity));
}

TEST(ResidentPreviewRules, ArgumentsReadAsTheLibrarySendsThem) {
  // Only real numbers count: null, the text "4" and true all read as absent, without conversion.
  EXPECT_EQ(Args::number(nullptr), std::nullopt);
  const Value values = Value{{"real", 2.5}, {"integer", 3}, {"text", "4"}, {"flag", true}};
  EXPECT_EQ(Args::number(Args::member(values, "real")), 2.5);
  EXPECT_EQ(Args::number(Args::member(values, "integer")), 3.0);
  EXPECT_EQ(Args::number(Args::member(values, "text")), std::nullopt);
  EXPECT_EQ(Args::number(Args::member(values, "flag")), std::nullopt);

  // Zero is the lowest revision accepted.
  EXPECT_EQ(Args::revision(Value{{"revision", 0}}), 0);
  EXPECT_THAT(
      [] {
        Args::revision(Value{{"revision", -1}});
      },
      ThrowsCode("", "Preview revision must not be negative."));
  EXPECT_THAT(
      [] {
        Args::revision(Value{{"revision", "1"}});
      },
      ThrowsCode("", "Preview revision must be an integer."));
  // A real number is refused even when its value is whole: 1.0 is not an integer here.
  EXPECT_THAT(
      [] {
        Args::revision(Value{{"revision", 1.0}});
      },
      ThrowsCode("", "Preview revision must be an integer."));
  EXPECT_THAT([] { Args::revision(Value::object()); },
              ThrowsCode("", "Preview revision must be an integer."));

  // A text is trimmed and lower-cased before it is matched. A missing value or one that is no text
  // falls back to phone, but an unknown text is an error, so a misspelt presentation does not
  // silently become a phone.
  const Value presentations{{"desktop", " Desktop\n"}, {"number", 4}, {"tablet", "tablet"}};
  EXPECT_EQ(Args::presentation(Args::member(presentations, "desktop")), "desktop");
  EXPECT_EQ(Args::presentation(Args::member(presentations, "number")), "phone");
  EXPECT_EQ(Args::presentation(nullptr), "phone");
  EXPECT_THAT(
      [&] { Args::presentation(Args::member(presentations, "tablet")); },
      ThrowsCode("invalid_preview_presentation", "Preview presentation must be phone or desktop."));
}

TEST(ResidentPreviewRules, ASuppliedKeyIsTheFirstTextAmongItsPlaces) {
  const Identity identity = Identity::parse(kFields);
  const std::string key = identity.instanceKey();
  Value nested = identity.identityMap();
  const char* mismatch = "The supplied preview instance key does not match its identity.";
  // The instance key is compared before the identity's own.
  EXPECT_THAT(
      [&] {
        Args::verifyInstanceKey(Value{{"instanceKey", "other"}, {"identity", nested}}, identity);
      },
      ThrowsCode("", mismatch));
  // One that is not a text is passed over for `key`.
  EXPECT_NO_THROW(Args::verifyInstanceKey(Value{{"instanceKey", 5}, {"key", key}}, identity));
  // Once passed over to, the second place is checked as strictly as the first.
  EXPECT_THAT(
      [&] {
        Args::verifyInstanceKey(Value{{"instanceKey", 5}, {"key", "x"}}, identity);
      },
      ThrowsCode("", mismatch));
  // These fields hold no key anywhere, which is accepted: supplying one is optional.
  EXPECT_NO_THROW(Args::verifyInstanceKey(kFields, identity));
}

TEST(ResidentPreviewRules, ContentSizesFollowThePresentation) {
  struct Case {
    const char* presentation;
    double width, height;
    QSizeF size;
  };
  // A desktop's sides are held separately: 3000 by 100 becomes 1920 by 420. A phone keeps its
  // ratio: 200 is raised to a width of 300, and the height follows as 904 * 300 / 433, about
  // 626.33.
  const Case cases[] = {
      {"phone", 433, 904, {433, 904}},
      {"desktop", 433, 904, {600, 904}},
      {"desktop", 3000, 100, {1920, 420}},
      {"phone", 200, 100, {300, 904 * 300.0 / 433}},
  };
  for (const Case& c : cases) {
    const QSizeF size = Geometry::contentSize(c.presentation, c.width, c.height);
    EXPECT_NEAR(size.width(), c.size.width(), 1e-9) << c.presentation << c.width;
    EXPECT_NEAR(size.height(), c.size.height(), 1e-9) << c.presentation << c.width;
  }
  // Here the height is the limit: 1000 wide would need more than 1320 in height, so the height
  // stops at 1320 and the width becomes 1320 * 433 / 904, about 632.26.
  const QSizeF large = Geometry::contentSize("phone", 1000, 904);
  EXPECT_NEAR(large.width(), 632.26, 0.01);
  EXPECT_NEAR(large.height(), 1320, 1e-9);
  EXPECT_NEAR(Geometry::minimumContentSize("phone").height(), 626.33, 0.01);
  EXPECT_NEAR(Geometry::maximumContentSize("phone").width(), 632.26, 0.01);
}

TEST(ResidentPreviewRules, WindowsArePlacedInsideTheScreenLessItsMargin) {
  const QRectF screen(0, 30, 1920, 1050);  // below a top panel
  // Without a wished origin the window goes to the top right: 1920 - 12 - 433 = 1475 across and 30
  // + 12 = 42 down.
  EXPECT_EQ(Geometry::placement(screen, QSizeF(433, 904), std::nullopt), QPointF(1475, 42));
  // Each coordinate is pulled in on its own: -50 rises to the margin at 12, and 900 falls to 1080
  // - 12 - 904 = 164.
  EXPECT_EQ(Geometry::placement(screen, QSizeF(433, 904), QPointF(-50, 900)), QPointF(12, 164));
  // Larger than the area: its left or top edge.
  EXPECT_EQ(Geometry::placement(screen, QSizeF(2000, 1200), std::nullopt), QPointF(12, 42));
  EXPECT_EQ(Geometry::constrained(QRectF(1800, 0, 433, 904), screen), QRectF(1475, 42, 433, 904));
  // The margins leave a height of 1026, too little for 1100. The window then keeps its y of 0,
  // unlike in placement, while x is still pulled in to 1475.
  EXPECT_EQ(Geometry::constrained(QRectF(1800, 0, 433, 1100), screen), QRectF(1475, 0, 433, 1100));
}

TEST(ResidentPreviewRules, APressDragsResizesOrReachesTheContent) {
  using Press = Geometry::Press;
  struct Case {
    const char* presentation;
    QPointF point;
    Press press;
    Qt::Edges edges;
  };
  const QSizeF phone(433, 904);
  const QSizeF desktop(800, 600);
  // The phone's grip answers at the middle of its width, 433 / 2 = 216.5, and 20 above its bottom.
  // On a desktop the outermost strip resizes, a corner reporting both of its edges. The band just
  // inside it, at 15, drags, and 30, 30 already belongs to the content.
  const Case cases[] = {
      {"phone", {216.5, 884}, Press::phoneResize, {}},
      {"phone", {216.5, 400}, Press::content, {}},
      {"phone", {5, 400}, Press::drag, {}},
      {"phone", {216.5, 3}, Press::drag, {}},
      {"desktop", {5, 595}, Press::edgeResize, Qt::LeftEdge | Qt::BottomEdge},
      {"desktop", {795, 5}, Press::edgeResize, Qt::RightEdge | Qt::TopEdge},
      {"desktop", {400, 595}, Press::edgeResize, Qt::BottomEdge},
      {"desktop", {15, 300}, Press::drag, {}},
      {"desktop", {30, 30}, Press::content, {}},
  };
  for (const Case& c : cases) {
    const auto action =
        Geometry::pressAt(c.presentation, c.presentation[0] == 'p' ? phone : desktop, c.point);
    EXPECT_EQ(action.press, c.press) << c.presentation << " " << c.point.x() << "," << c.point.y();
    // Edges are reported for an edge resize alone; the other presses must leave them empty.
    EXPECT_EQ(action.edges, c.edges) << c.presentation << " " << c.point.x() << "," << c.point.y();
  }
}

TEST(ResidentPreviewRules, APhoneResizesAboutItsTopAndCentre) {
  const QRectF start(100, 50, 433, 904);
  const QSizeF minimum = Geometry::minimumContentSize("phone");
  const QSizeF maximum = Geometry::maximumContentSize("phone");
  // The mouse goes from 900 to 1000, so the height grows from 904 to 1004. The width follows to
  // about 480.9, half of the growth on either side of the centre at 316.5.
  const QRectF grown = Geometry::phoneResizeStep(start, 900, 1000, minimum, maximum);
  EXPECT_NEAR(grown.height(), 1004, 1e-9);
  EXPECT_EQ(grown.top(), 50);
  EXPECT_NEAR(grown.center().x(), start.center().x(), 1e-9);
  EXPECT_NEAR(grown.width() / grown.height(), 433.0 / 904.0, 1e-9);
  // Held at the largest and the smallest size.
  EXPECT_NEAR(Geometry::phoneResizeStep(start, 900, 2000, minimum, maximum).height(), 1320, 1e-6);
  // A mouse at 0 asks for a height of 904 - 900 = 4, so the smallest size takes over.
  EXPECT_NEAR(Geometry::phoneResizeStep(start, 900, 0, minimum, maximum).width(), 300, 1e-6);
}

TEST(ResidentPreviewRules, ADesktopEdgeFollowsTheMouseWithinItsLimitsAndTheOppositeEdgeStays) {
  struct Case {
    Qt::Edges edges;
    QPointF movement;
    QRectF expected;
  };
  const QRectF start(100, 100, 800, 600);
  // At a limit the moving edge is worked out from the fixed one. Moving the left edge by 500 would
  // leave a width of 300; it is held at 600, so the left edge stops at 900 - 600 = 300. The top
  // edge stops at 700 - 1200 = -500, which shows that this step does not look at the screen. The
  // last case ignores the sideways movement, as just the bottom edge was pressed.
  const Case cases[] = {
      {Qt::RightEdge | Qt::BottomEdge, {50, 40}, {100, 100, 850, 640}},
      {Qt::LeftEdge | Qt::TopEdge, {50, 40}, {150, 140, 750, 560}},
      // Held at the smallest and the largest size, the opposite edges where they were.
      {Qt::LeftEdge, {500, 0}, {300, 100, 600, 600}},
      {Qt::TopEdge, {0, -900}, {100, -500, 800, 1200}},
      {Qt::BottomEdge, {300, 30}, {100, 100, 800, 630}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Geometry::edgeResizeStep(start, c.movement, c.edges,
                                       Geometry::minimumContentSize("desktop"),
                                       Geometry::maximumContentSize("desktop")),
              c.expected)
        << c.movement.x() << "," << c.movement.y();
  }
}

}  // namespace resident_preview_rules_test
}  // namespace trevix::test
