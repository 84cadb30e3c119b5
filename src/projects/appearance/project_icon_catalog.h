#pragma once

// The icons a project's icon key can name: the design system's icon catalogue (family "material";
// this machine packages no iOS-style icon font, so "cupertino" keys name nothing here and show the
// default glyph) plus the default icon, "rivu_rounded". Keys read "catalog:" family ":" name.
// Built once on first use and never changed; search is a linear filter in catalogue order.

#include "quilm/press/icon_catalog.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct ProjectIconCatalog {
  static constexpr std::string_view kDefaultIconKey = "catalog:material:rivu_rounded";
  // The picker's three sets.
  static constexpr std::string_view kAll = "all";
  static constexpr std::string_view kMaterial = "material";
  static constexpr std::string_view kCupertino = "cupertino";

  // Every entry, in catalogue order.
  static std::span<const IconCatalogEntry> entries();
  // The entry of a trimmed catalog key, or null.
  static const IconCatalogEntry* optionForKey(std::string_view key);
  static std::string keyFor(const IconCatalogEntry& entry);
  // The short list shown first in the picker, in its own order.
  static const std::vector<const IconCatalogEntry*>& curatedOptions();
  // Every non-material entry, and the rounded style of each material icon.
  static bool isPickerVisible(const IconCatalogEntry& entry);
  // The curated list for an empty query under "all"; else the picker-visible entries of the set
  // whose name holds the query (spaces read as "_").
  static std::vector<const IconCatalogEntry*> search(std::string_view query, std::string_view set);
  // "rocket_launch_rounded" reads "Rocket launch".
  static std::string readableName(std::string_view name);
  static char32_t defaultGlyph();
};

}  // namespace trevix
