/*
 * Checks how sketch ids are normalised and compared, how attachment names and source references
 * are formed from them, and which edits of a stored canvas are accepted. The id and name tests
 * call static functions on literals, while the edit test spoils a fresh copy of one valid sketch
 * per row and decodes it against another fresh copy. No state passes between rows or tests.
 * Refusals are matched by error code and message, so a reworded message fails here.
 */
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/core/rivu_sketch_edit.h"
#include "gateway/workspace/rivu_sketch_reference.h"

#include "base/value.h"
#include "models/rivu_sketch.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using Identity = RivuSketchConversationIdentity;
using ::testing::ElementsAreArray;

TEST(SketchIdentityTest, CanonicalIdsAndAliases) {
  struct Case {
    std::string id;
    std::string canonical;
    std::vector<std::string> aliases;
  };
  // Blanks are trimmed, leading "sketch-" prefixes come off and one is put back:
  // "sketch-sketch-abc" gives "abc", then "sketch-abc". Where nothing would be left, as with
  // "sketch-", the text counts as the bare id and becomes "sketch-sketch-". The aliases are listed
  // as canonical, doubly prefixed, bare, and their order is compared.
  const std::vector<Case> cases = {
      {"abc", "sketch-abc", {"sketch-abc", "sketch-sketch-abc", "abc"}},
      {"sketch-abc", "sketch-abc", {"sketch-abc", "sketch-sketch-abc", "abc"}},
      {"sketch-sketch-abc", "sketch-abc", {"sketch-abc", "sketch-sketch-abc", "abc"}},
      {" sketch-concept-1 ",
       "sketch-concept-1",
       {"sketch-concept-1", "sketch-sketch-concept-1", "concept-1"}},
      {"sketch-", "sketch-sketch-", {"sketch-sketch-", "sketch-sketch-sketch-", "sketch-"}},
      {"  ", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Identity::canonicalId(c.id), c.canonical) << c.id;
    EXPECT_THAT(Identity::aliases(c.id), ElementsAreArray(c.aliases)) << c.id;
  }
}

TEST(SketchIdentityTest, MatchesGalleriesAndReservedIds) {
  EXPECT_TRUE(Identity::matches("sketch::p1::abc", "sketch-abc"));
  EXPECT_TRUE(Identity::matches("sketch-sketch-abc", "abc"));
  EXPECT_FALSE(Identity::matches("sketch::p1::abd", "abc"));
  EXPECT_FALSE(Identity::matches("ticket::p1::abc", "abc"));
  EXPECT_TRUE(Identity::isGallery("sketches"));
  EXPECT_TRUE(Identity::isGallery(Identity::galleryId("p1")));
  // No trimming here, unlike canonicalId(): a leading blank is enough to make it not a gallery.
  EXPECT_FALSE(Identity::isGallery(" sketches"));
  EXPECT_FALSE(Identity::isGallery("sketches::p1::x::gallery"));
  // The same message has to give the same id, since a repeated reservation finds its sketch by it.
  EXPECT_EQ(Identity::reservedSketchId("m1"), Identity::reservedSketchId("m1"));
  EXPECT_EQ(Identity::reservedSketchId("m1").rfind("sketch-concept-", 0), 0u);
  // Fifteen characters are the "sketch-concept-" prefix checked above; the rest is 64 long for
  // this message.
  EXPECT_EQ(Identity::reservedSketchId("m1").size(), 15u + 64u);
}

TEST(SketchReferenceTest, ImageNamesAreRecognisedOnlyInTheirOwnForm) {
  RivuSketch sketch;
  sketch.projectId = "p1";
  sketch.id = "s1";
  const std::string name = RivuSketchReference::attachmentName(sketch);
  // The two middle parts are the project and sketch ids in unpadded base64url: "p1" is cDE and
  // "s1" is czE.
  EXPECT_EQ(name, "trevix-design-reference.cDE.czE.png");
  struct Case {
    std::string name;
    bool recognised;
  };
  const std::vector<Case> cases = {
      {name, true},
      {"trevix-design-reference.cDE.czE.PNG", true},
      {"trevix-design-reference.cDE.czE.x.png", false},
      // "s/1" in base64url: an id with a slash is no sketch identity.
      {"trevix-design-reference.cDE.cy8x.png", false},
      {"trevix-design-reference.cDE.***.png", false},
      {"other-reference.cDE.czE.png", false},
      {"trevix-design-reference.cDE.czE.jpg", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RivuSketchReference::isAttachmentName(c.name), c.recognised) << c.name;
  }
  // Dashes and underscores are allowed inside an id, but the calls below show a leading dash and a
  // slash refused, with the message naming the argument at fault.
  EXPECT_EQ(RivuSketchReference::logicalSourceReference("p1", "s-1_a"),
            "trevix-code-managed://projects/p1/sketches/s-1_a.json");
  EXPECT_THAT([] { RivuSketchReference::logicalSourceReference("-p", "s1"); },
              test::ThrowsCode("invalid_argument", ::testing::HasSubstr("projectId")));
  EXPECT_THAT([] { RivuSketchReference::logicalSourceReference("p1", "s/1"); },
              test::ThrowsCode("invalid_argument", ::testing::HasSubstr("sketchId")));
}

// Serves both as the stored sketch and as the start of each proposal; since a new value is
// returned per call, spoiling the proposal leaves the stored side intact.
Value storedSketch() {
  return Value{{"id", "s1"},
               {"projectId", "p1"},
               {"name", "Home"},
               {"createdAtIso8601", "2026-01-01T00:00:00.000Z"},
               {"updatedAtIso8601", "2026-01-01T00:00:00.000Z"},
               {"canvasWidth", 2200},
               {"canvasHeight", 1600},
               {"theme", "light"},
               {"elements", Value::array()},
               {"creationState", "ready"},
               {"creationMessageId", "m1"}};
}

Value element(const std::string& id) {
  return Value{{"id", id}, {"kind", "marker"}, {"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}};
}

TEST(SketchEditTest, AProposedCanvasKeepsIdentityDimensionsAndValidElements) {
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
    const char* message;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Value&) {}, nullptr},
      {"renamed id", [](Value& v) { v["id"] = "s2"; }, "The sketch id must be preserved."},
      {"wider", [](Value& v) { v["canvasWidth"] = 2201; }, "Preserve the canvas dimensions."},
      {"bad theme", [](Value& v) { v["theme"] = "sepia"; }, "The canvas metadata is invalid."},
      {"long name", [](Value& v) { v["name"] = std::string(201, 'n'); },
       "The canvas metadata is invalid."},
      {"500 elements",
       [](Value& v) {
         // The ids differ, so the row tests the number alone: 500 elements are accepted and 501
         // are not.
         for (int i = 0; i < 500; ++i) v["elements"].push_back(element("e" + std::to_string(i)));
       },
       nullptr},
      {"501 elements",
       [](Value& v) {
         for (int i = 0; i < 501; ++i) v["elements"].push_back(element("e" + std::to_string(i)));
       },
       "The canvas metadata is invalid."},
      {"same ids",
       [](Value& v) {
         v["elements"] = Value::array({element("e"), element("e")});
       },
       "Canvas element identities or kinds are invalid."},
      {"not a map", [](Value& v) { v["elements"] = Value::array({1}); },
       "Every canvas element must be an object."},
      {"zero width",
       [](Value& v) {
         Value e = element("e");
         e["width"] = 0;
         v["elements"] = Value::array({e});
       },
       "Canvas element e has an invalid width."},
      {"point without y",
       [](Value& v) {
         Value e = element("e");
         e["points"] = Value::array({Value{{"x", 1}}});
         v["elements"] = Value::array({e});
       },
       "Canvas element e has invalid marker points."},
  };
  for (const Case& c : cases) {
    Value proposed = storedSketch();
    // Set before the row's change, so even the "unchanged" proposal differs from the stored state.
    // The accepted rows then show that decode() keeps the stored "ready" instead of failing or
    // adopting "changed".
    proposed["creationState"] = "changed";
    c.change(proposed);
    if (c.message) {
      EXPECT_THAT([&] { RivuSketchEdit::decode(proposed, storedSketch()); },
                  test::ThrowsCode("format_error", c.message))
          << c.what;
    } else {
      const RivuSketch sketch = RivuSketchEdit::decode(proposed, storedSketch());
      EXPECT_EQ(sketch.creationState, "ready") << c.what;
    }
  }
}

}  // namespace
}  // namespace trevix
