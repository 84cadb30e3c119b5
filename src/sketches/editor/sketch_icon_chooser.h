#pragma once

// The icons a sketch can hold and the editor's icon chooser over them. The icon options map the
// key set ":" name to the catalogue's entry, made once from the icon catalogue (a later entry of
// a key replaces an earlier one). The chooser filters the entries the picker lists by the set
// chosen ("all", "material", "cupertino") and the query (trimmed, lower-cased, contained in the
// lower-cased name, whose underscores stay); one chooser per opening, so neither is remembered.

#include "base/async/listenable.h"
#include "models/rivu_sketch_element.h"

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct IconCatalogEntry;

struct SketchIconOptions {
  static constexpr std::string_view kDefaultSet = "material";
  static constexpr std::string_view kDefaultName = "favorite_border_rounded";
  static constexpr std::string_view kFallbackName = "ten_k";
  // The family stored on icon elements; the catalogue's glyphs are all of it.
  static constexpr std::string_view kFontFamily = "MaterialIcons";

  // The entry of the key, or null.
  static const IconCatalogEntry* option(std::string_view set, std::string_view name);
  // The icon a new icon element shows: the default option, else the fallback entry.
  static const IconCatalogEntry* placedIcon();
  // The element showing the entry (set, name, code point, font family; no package).
  static RivuSketchElement withIcon(RivuSketchElement element, const IconCatalogEntry& entry);
};

class SketchIconChooser final : public Listenable {
 public:
  static constexpr std::string_view kAll = "all";

  const std::string& query() const { return m_query; }
  const std::string& set() const { return m_set; }
  void search(std::string query);
  void selectSet(std::string set);
  // The listed entries in catalogue order.
  std::vector<const IconCatalogEntry*> entries() const;
  static bool lists(const IconCatalogEntry& entry, std::string_view set, std::string_view query);
  // The tooltip: the name with every "_" a blank.
  static std::string readableName(std::string_view name);

 private:
  std::string m_query;
  std::string m_set = std::string(kAll);
};

}  // namespace trevix
