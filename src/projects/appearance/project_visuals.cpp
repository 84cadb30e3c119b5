/*
 * Looks up a project's colour, ring page and glyph by key, and computes the luminance that decides
 * between a black and a white glyph. An unknown key is no error: it gives the default colour, page
 * 0 or the default glyph.
 */
#include "projects/appearance/project_visuals.h"

#include "projects/appearance/project_icon_catalog.h"

#include <cmath>
#include <utility>

namespace trevix {

namespace {

constexpr std::pair<std::string_view, std::uint32_t> kProjectColors[] = {
    {"red", 0xFFFF1744},    {"yellow", 0xFFFFD600}, {"pink", 0xFFFF2D8D},
    {"purple", 0xFFAA00FF}, {"orange", 0xFFFF6D00}, {"mint", 0xFF00D69F},
    {"blue", 0xFF2979FF},   {"violet", 0xFF7C4DFF}, {"coral", 0xFFFF5252},
    {"cyan", 0xFF00D4FF},   {"green", 0xFF00C853},  {"indigo", 0xFF536DFE},
    {"slate", 0xFF6677FF},  {"teal", 0xFF00BFA5},   {"plum", 0xFFD000D8},
    {"rust", 0xFFFF4D00},   {"navy", 0xFF1557D6},   {"gold", 0xFFD4A600},
    {"olive", 0xFFD4A600},  {"chocolate", 0xFFFF8A00}, {"magenta", 0xFFF000B8},
    {"ocean", 0xFF008CFF}};

double linearChannel(std::uint32_t channel) {
  // Undoes the sRGB gamma of a channel from 0 to 255: values up to 10 take the linear part (10 /
  // 255 is 0.0392), 11 and above the power curve.
  const double value = static_cast<double>(channel) / 255.0;
  return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

}  // namespace

std::uint32_t ProjectVisuals::color(std::string_view colorKey) {
  for (const auto& [key, value] : kProjectColors) {
    if (key == colorKey) return value;
  }
  return kDefaultColor;
}

int ProjectVisuals::ringIndex(std::string_view colorKey) {
  const std::string_view key = colorKey == "olive" ? std::string_view("gold") : colorKey;
  for (std::size_t index = 0; index < kColorRing.size(); ++index) {
    if (kColorRing[index] == key) return static_cast<int>(index);
  }
  return 0;
}

std::string_view ProjectVisuals::ringKey(int pageIndex) {
  const int count = static_cast<int>(kColorRing.size());
  // The remainder of a negative number is negative in C++: page -1 gives -1, then 21, so "ocean";
  // page 22 gives 0, "amber".
  return kColorRing[static_cast<std::size_t>(((pageIndex % count) + count) % count)];
}

char32_t ProjectVisuals::icon(std::string_view iconKey) {
  if (const IconCatalogEntry* entry = ProjectIconCatalog::optionForKey(iconKey)) {
    return entry->glyph;
  }
  return ProjectIconCatalog::defaultGlyph();
}

double ProjectVisuals::relativeLuminance(std::uint32_t color) {
  // The weights add up to 1, so white gives 1 and black 0.
  return 0.2126 * linearChannel((color >> 16) & 0xFF) + 0.7152 * linearChannel((color >> 8) & 0xFF) +
         0.0722 * linearChannel(color & 0xFF);
}

}  // namespace trevix
