#pragma once

// A project's colour and glyph: the table from colour keys to colours, the ring of selectable
// colour keys the appearance editor turns through, and the glyph an icon key names.

#include <array>
#include <cstdint>
#include <string_view>

namespace trevix {

struct ProjectVisuals {
  // The colour of every key outside the table ("amber" among them).
  static constexpr std::uint32_t kDefaultColor = 0xFFFFB000;
  static constexpr std::array<std::string_view, 22> kColorRing = {
      "amber", "red",  "yellow", "pink",  "purple", "orange", "mint",  "blue",
      "violet", "coral", "cyan",   "green", "indigo", "slate",  "teal",  "plum",
      "rust",  "navy", "gold",   "chocolate", "magenta", "ocean"};

  // ARGB; the key is compared exactly ("olive" is an older name of "gold").
  static std::uint32_t color(std::string_view colorKey);
  // The ring page of a key: "olive" shows gold's page, a key off the ring page 0.
  static int ringIndex(std::string_view colorKey);
  // The ring key of any page index, wrapped into the ring (never negative).
  static std::string_view ringKey(int pageIndex);
  // The glyph of a catalog icon key, else the default icon's.
  static char32_t icon(std::string_view iconKey);
  // WCAG relative luminance of an ARGB colour (alpha ignored).
  static double relativeLuminance(std::uint32_t color);
  // A glyph on this colour is drawn black rather than white.
  static bool wantsDarkGlyph(std::uint32_t color) { return relativeLuminance(color) > 0.179; }
  // The corner radius of a project's tile of `size`.
  static double tileRadius(double size) { return size >= 104 ? 30 : 0.3 * size; }
};

}  // namespace trevix
