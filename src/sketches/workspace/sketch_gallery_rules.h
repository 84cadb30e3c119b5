#pragma once

// The gallery's decisions: which sketches a view shows and in what order, the grid's tiles, what
// a card offers (open, attach, archive or restore, delete) and what a sketch still being drawn by
// the design agent shows instead of its drawing. Pure rules; the gallery's views lay them out.

#include "models/rivu_sketch.h"
#include "quilm/text/string_value.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct SketchGalleryRules {
  // The grid: tiles at most 280 wide and 270 high, 14 apart, 16 around.
  static constexpr double kTileMaxWidth = 280;
  static constexpr double kTileHeight = 270;
  static constexpr double kTileSpacing = 14;
  static constexpr double kGridPadding = 16;
  // A card: corners of 18, the preview's of 12, the name at 14, buttons of 36 with icons of 19, 6
  // apart; the new-sketch card's circle of 54 at 14 % accent, its label at 16.
  static constexpr double kCardRadius = 18;
  static constexpr double kPreviewRadius = 12;
  static constexpr double kNameSize = 14;
  static constexpr double kButtonSize = 36;
  static constexpr double kButtonIconSize = 19;
  static constexpr double kButtonSpacing = 6;
  static constexpr double kNewSketchCircle = 54;
  static constexpr double kNewSketchTint = 0.14;
  static constexpr double kNewSketchLabelSize = 16;
  // The empty archive: an icon of 40, the title at 18.
  static constexpr double kEmptyArchiveIconSize = 40;
  static constexpr double kEmptyArchiveTitleSize = 18;
  // The reservation preview: an icon of 36, the hint at 12, a pulse of 1100 ms back and forth
  // between 0.4 and full opacity.
  static constexpr double kReservationIconSize = 36;
  static constexpr double kReservationHintSize = 12;
  static constexpr std::chrono::milliseconds kPulse{1100};
  static constexpr double kPulseMinimumOpacity = 0.4;
  // The header's title field: the title style at 18, semi-bold.
  static constexpr double kTitleFieldSize = 18;

  static constexpr std::string_view kNewSketch = "New Sketch";
  static constexpr std::string_view kNoArchivedSketches = "No archived sketches";
  static constexpr std::string_view kViewActive = "View active";
  static constexpr std::string_view kAttachSketch = "Attach sketch";
  static constexpr std::string_view kArchiveSketch = "Archive sketch";
  static constexpr std::string_view kRestoreSketch = "Restore sketch";
  static constexpr std::string_view kDeleteSketch = "Delete sketch";

  // The sketches whose archived state is `archived`, newest change first.
  static std::vector<RivuSketch> shown(const std::vector<RivuSketch>& sketches, bool archived);

  // A card's actions, in the order they show.
  enum class Action { attach, archive, restore, remove };
  struct Card {
    bool opens = false;
    bool reservation = false;
    // Drawn by the agent still: an empty row of buttons.
    bool busy = false;
    std::vector<Action> actions;
  };
  static Card card(const RivuSketch& sketch, bool inArchive);

  // What a sketch that cannot be opened shows: its icon, label and hint (none while drawing).
  struct Reservation {
    bool pulsing = false;
    bool paused = false;
    StringValue label;
    std::optional<StringValue> hint;
  };
  // "creating", "paused", else failed ("failed" too when the state is absent).
  static Reservation reservation(const std::optional<std::string>& creationState);
  // The label's opacity at the pulse value (0..1); full unless pulsing with animations allowed.
  static double reservationOpacity(bool pulsing, bool animationsDisabled, double pulse);
};

}  // namespace trevix
