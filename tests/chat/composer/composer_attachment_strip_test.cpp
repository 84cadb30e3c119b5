/*
 * Checks two layout decisions of the attachment strip as plain function calls: the size and fit of
 * a thumbnail, chosen from the attachment's name, and whether the strip is shown, decided from its
 * box, its child's size and its place in the composer.
 */
#include "chat/composer/composer_attachment_strip.h"

#include "gateway/workspace/rivu_sketch_reference.h"

#include <gtest/gtest.h>

#include <vector>

namespace trevix {
namespace {

using Strip = ComposerAttachmentStrip;

TEST(ComposerAttachmentStripTest, ASketchThumbnailFitsWholeAndAPhotoCoversItsSquare) {
  RivuSketch sketch;
  sketch.id = "s1";
  sketch.projectId = "p1";
  // The sketch name is built by the reference helper, not typed here, so the check follows that
  // naming if it changes.
  EXPECT_EQ(Strip::thumbnail(RivuSketchReference::attachmentName(sketch)),
            (Strip::Thumbnail{50, 66, false}));
  EXPECT_EQ(Strip::thumbnail("IMG_0001.jpg"), (Strip::Thumbnail{66, 66, true}));
}

TEST(ComposerAttachmentStripTest, TheStripShowsOnlyWhenItFitsWhollyInsideTheComposer) {
  struct Case {
    const char* name;
    bool hasChild;
    double boxWidth, boxHeight;
    Strip::Rect bounds;
    bool expected;
  };
  // The composer is 400 by 200; the child is 300 by 66.
  const std::vector<Case> cases = {
      {"inside", true, 300, 66, {10, 10, 300, 66}, true},
      {"touching the edges", true, 300, 66, {100, 134, 300, 66}, true},
      {"no child", false, 300, 66, {10, 10, 300, 66}, false},
      {"squeezed narrower than its child", true, 299, 66, {10, 10, 299, 66}, false},
      {"squeezed lower than its child", true, 300, 40, {10, 10, 300, 40}, false},
      {"above the top", true, 300, 66, {10, -1, 300, 66}, false},
      {"past the right", true, 300, 66, {101, 10, 300, 66}, false},
      {"below the bottom", true, 300, 66, {10, 135, 300, 66}, false},
  };
  for (const Case& c : cases) {
    // Edges are inclusive: 100 + 300 = 400 and 134 + 66 = 200 still show, while a start of 101 or
    // 135 ends one past and hides the strip.
    EXPECT_EQ(Strip::revealed(c.hasChild, c.boxWidth, c.boxHeight, 300, 66, c.bounds, 400, 200),
              c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace trevix
