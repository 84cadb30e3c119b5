/*
 * Looks up catalogue icons by set and name, writes a chosen one into a sketch element and filters
 * the catalogue for a picker. Look-ups use a map built on first use, whose values point to
 * catalogue entries. The picker holds a query and a set; changing either notifies the listeners,
 * and its list is worked out anew on each request, in catalogue order.
 */
#include "sketches/editor/sketch_icon_chooser.h"

#include "base/text.h"
#include "quilm/press/icon_catalog.h"
#include "sketches/rendering/sketch_drawing.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace trevix {

namespace {

using IconOptionMap = std::map<std::string, const IconCatalogEntry*, std::less<>>;

// Includes the set, so icons of the same name in two sets get separate keys.
std::string optionKey(std::string_view set, std::string_view name) {
  std::string key(set);
  key += ':';
  key += name;
  return key;
}

// Made once from the constant catalogue and never changed.
const IconOptionMap& iconOptionsByKey() {
  static const IconOptionMap options = [] {
    IconOptionMap map;
    for (const IconCatalogEntry& entry : iconCatalog()) {
      // If a key occurs twice, the later entry wins.
      map.insert_or_assign(optionKey(entry.set, entry.name), &entry);
    }
    return map;
  }();
  return options;
}

// Takes each byte as unsigned char, because std::tolower is undefined for negative values other
// than EOF.
std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

const IconCatalogEntry* SketchIconOptions::option(std::string_view set, std::string_view name) {
  const IconOptionMap& options = iconOptionsByKey();
  const auto found = options.find(optionKey(set, name));
  return found == options.end() ? nullptr : found->second;
}

// Null if the default set has neither name.
const IconCatalogEntry* SketchIconOptions::placedIcon() {
  if (const IconCatalogEntry* entry = option(kDefaultSet, kDefaultName)) return entry;
  return option(kDefaultSet, kFallbackName);
}

RivuSketchElement SketchIconOptions::withIcon(RivuSketchElement element,
                                              const IconCatalogEntry& entry) {
  element.iconSet = entry.set;
  element.iconName = entry.name;
  element.iconCodePoint = static_cast<std::int64_t>(entry.glyph);
  element.iconFontFamily = std::string(kFontFamily);
  // Cleared so that an earlier icon's package does not stay with the new font family.
  element.iconFontPackage.reset();
  return element;
}

void SketchIconChooser::search(std::string query) {
  m_query = std::move(query);
  notifyListeners();
}

void SketchIconChooser::selectSet(std::string set) {
  m_set = std::move(set);
  notifyListeners();
}

// Matches any part of the name without regard to ASCII case: " Arrow " finds "arrow_back". A blank
// query lists the whole set, but hidden icons stay out.
bool SketchIconChooser::lists(const IconCatalogEntry& entry, std::string_view set,
                              std::string_view query) {
  if (!SketchDrawing::trevixRivuSketchIconIsPickerVisible(entry)) return false;
  if (set != kAll && set != entry.set) return false;
  const std::string wanted = lowerAscii(text::trim(query));
  return wanted.empty() || lowerAscii(entry.name).find(wanted) != std::string::npos;
}

std::vector<const IconCatalogEntry*> SketchIconChooser::entries() const {
  std::vector<const IconCatalogEntry*> listed;
  for (const IconCatalogEntry& entry : iconCatalog()) {
    if (lists(entry, m_set, m_query)) listed.push_back(&entry);
  }
  return listed;
}

std::string SketchIconChooser::readableName(std::string_view name) {
  std::string readable(name);
  std::replace(readable.begin(), readable.end(), '_', ' ');
  return readable;
}

}  // namespace trevix
