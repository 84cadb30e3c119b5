#pragma once

#include <string_view>

namespace trevix {

// The composer's strip of pending attachments: 66 high, items 8 apart, each a thumbnail with a
// round remove button over its top-right corner; and the rule that shows the strip only when it
// fits wholly inside the composer, so it is never drawn cut off while the composer resizes.
struct ComposerAttachmentStrip {
  static constexpr double kHeight = 66;
  static constexpr double kSpacing = 8;
  static constexpr double kCornerRadius = 14;
  static constexpr double kRemoveButtonDiameter = 24;
  static constexpr double kRemoveIconSize = 15;
  static constexpr double kRemoveButtonOverlap = 5;

  struct Thumbnail {
    double width = 0;
    double height = 0;
    // Scaled to cover the box (an ordinary image), else to fit whole (a rendered sketch).
    bool cover = true;
    friend bool operator==(const Thumbnail&, const Thumbnail&) = default;
  };
  struct Rect {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
  };

  // A sketch attachment is named as the sketch reference names it.
  static Thumbnail thumbnail(std::string_view attachmentName);
  // Whether a reveal box shows its child: it has one, is at least the child's size, and its
  // bounds mapped into the composer lie wholly inside the composer.
  static bool revealed(bool hasChild, double boxWidth, double boxHeight, double childWidth,
                       double childHeight, Rect mappedBounds, double composerWidth,
                       double composerHeight);
};

}  // namespace trevix
