/*
 * Extends the design system's icon catalogue with the default icon and answers lookups, searches
 * and naming from the result. The table is built on the first call that needs it and then shared,
 * so the pointers and spans handed out refer to its entries and must not be freed. keyFor writes
 * the keys the index is built from, so its format and the keys passed to optionForKey have to
 * agree.
 */
#include "projects/appearance/project_icon_catalog.h"

#include "base/text.h"

#include <map>

namespace trevix {

namespace {

constexpr std::string_view kCatalogPrefix = "catalog:";
// The default icon is the code icon of the Material set, under the name every project stores.
constexpr std::string_view kDefaultIconName = "rivu_rounded";
constexpr std::string_view kDefaultIconGlyphOf = "code";

// The order here is the order of the curated list. Names are looked up in the "material" set, and
// one the catalogue lacks is left out without an error.
constexpr std::string_view kCuratedNames[] = {
    "rivu_rounded",        "chat_rounded",           "fitness_center_rounded",
    "groups_rounded",      "palette_rounded",        "sports_esports_rounded",
    "music_note_rounded",  "school_rounded",         "flight_rounded",
    "science_rounded",     "home_rounded",           "storefront_rounded",
    "restaurant_rounded",  "local_hospital_rounded", "pets_rounded",
    "auto_stories_rounded", "camera_alt_rounded",    "photo_camera_rounded",
    "movie_rounded",       "mic_rounded",            "headphones_rounded",
    "sports_soccer_rounded", "directions_car_rounded", "map_rounded",
    "public_rounded",      "language_rounded",       "travel_explore_rounded",
    "savings_rounded",     "payments_rounded",       "shopping_bag_rounded",
    "work_rounded",        "business_center_rounded", "construction_rounded",
    "engineering_rounded", "architecture_rounded",   "brush_rounded",
    "edit_rounded",        "terminal_rounded",       "security_rounded",
    "lock_rounded",        "cloud_rounded",          "bolt_rounded",
    "eco_rounded",         "forest_rounded",         "water_drop_rounded",
    "local_fire_department_rounded", "favorite_rounded", "star_rounded",
    "celebration_rounded", "rocket_launch_rounded"};

// `byKey` holds positions in `entries` and `curated` holds pointers into it, so `entries` must not
// grow or be reordered once these are filled.
struct ProjectIcons {
  std::vector<IconCatalogEntry> entries;
  std::map<std::string, std::size_t, std::less<>> byKey;
  std::vector<const IconCatalogEntry*> curated;
};

// Initialisation of a function-local static is thread-safe, so concurrent first calls still build
// one table.
const ProjectIcons& projectIcons() {
  static const ProjectIcons built = [] {
    ProjectIcons icons;
    const std::span<const IconCatalogEntry> design = iconCatalog();
    icons.entries.reserve(design.size() + 1);
    const char32_t defaultGlyph = iconGlyph(kDefaultIconGlyphOf);
    for (const IconCatalogEntry& entry : design) {
      icons.entries.push_back(entry);
      // Listed beside the icon it draws.
      if (entry.name == "code_rounded") {
        icons.entries.push_back({"material", std::string(kDefaultIconName), defaultGlyph});
      }
    }
    for (std::size_t index = 0; index < icons.entries.size(); ++index) {
      // emplace keeps the first position if two entries share a key.
      icons.byKey.emplace(ProjectIconCatalog::keyFor(icons.entries[index]), index);
    }
    for (const std::string_view name : kCuratedNames) {
      const auto found = icons.byKey.find("catalog:material:" + std::string(name));
      if (found != icons.byKey.end()) icons.curated.push_back(&icons.entries[found->second]);
    }
    // Returning the local moves it or builds it in place, which keeps the vector's buffer and so
    // the curated pointers. A copy would leave them pointing into the old buffer.
    return icons;
  }();
  return built;
}

}  // namespace

std::span<const IconCatalogEntry> ProjectIconCatalog::entries() {
  return projectIcons().entries;
}

// Only surrounding space is forgiven; the rest must match exactly, including case. A "custom:" key
// fails the prefix test and gives null.
const IconCatalogEntry* ProjectIconCatalog::optionForKey(std::string_view key) {
  const ProjectIcons& icons = projectIcons();
  const std::string trimmed = text::trim(key);
  if (!trimmed.starts_with(kCatalogPrefix)) return nullptr;
  const auto found = icons.byKey.find(trimmed);
  return found == icons.byKey.end() ? nullptr : &icons.entries[found->second];
}

std::string ProjectIconCatalog::keyFor(const IconCatalogEntry& entry) {
  return std::string(kCatalogPrefix) + entry.set + ":" + entry.name;
}

const std::vector<const IconCatalogEntry*>& ProjectIconCatalog::curatedOptions() {
  return projectIcons().curated;
}

// Affects search only: optionForKey still finds a hidden entry, so a stored key for an outlined
// icon keeps working.
bool ProjectIconCatalog::isPickerVisible(const IconCatalogEntry& entry) {
  return entry.set != kMaterial || std::string_view(entry.name).ends_with("_rounded");
}

std::vector<const IconCatalogEntry*> ProjectIconCatalog::search(std::string_view query,
                                                                std::string_view set) {
  std::string needle = text::toLower(text::trim(query));
  // " Music Note " becomes "music_note" and finds "music_note_rounded". Two spaces in a row become
  // two underscores.
  for (char& c : needle) {
    if (c == ' ') c = '_';
  }
  // Only "all" falls back to the curated list; an empty query under another set lists that set's
  // visible entries.
  if (needle.empty() && set == kAll) return curatedOptions();
  std::vector<const IconCatalogEntry*> found;
  // Must iterate by reference into the shared table, as the addresses taken below are returned to
  // the caller.
  for (const IconCatalogEntry& entry : entries()) {
    if (!isPickerVisible(entry)) continue;
    if (set != kAll && entry.set != set) continue;
    // Catalogue names are lower-case already.
    if (!needle.empty() && entry.name.find(needle) == std::string::npos) continue;
    found.push_back(&entry);
  }
  return found;
}

std::string ProjectIconCatalog::readableName(std::string_view name) {
  // Removes at most one style ending, so "home_outlined" reads "Home".
  for (const std::string_view style : {"_rounded", "_outlined", "_sharp"}) {
    if (name.ends_with(style)) {
      name.remove_suffix(style.size());
      break;
    }
  }
  std::string readable(name);
  for (char& c : readable) {
    if (c == '_') c = ' ';
  }
  // Trimmed after the underscores became spaces, so one at either end leaves no gap. A name that
  // starts with a digit keeps its first character, and one that is only a style ending gives an
  // empty string.
  readable = text::trim(readable);
  if (!readable.empty() && readable.front() >= 'a' && readable.front() <= 'z') {
    readable.front() = static_cast<char>(readable.front() - 'a' + 'A');
  }
  return readable;
}

char32_t ProjectIconCatalog::defaultGlyph() {
  return iconGlyph(kDefaultIconGlyphOf);
}

}  // namespace trevix
