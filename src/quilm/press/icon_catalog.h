#pragma once

// The catalogue of selectable icons: every glyph of the Material icon set in its plain, sharp,
// rounded and outlined styles, under the toolkit's identifiers ("ten_k", "ten_k_sharp"). The
// project icon picker and the sketch editor search it and store `set` and `name`.

#include <span>
#include <string>
#include <string_view>

namespace trevix {

struct IconCatalogEntry {
  std::string set;   // "material"
  std::string name;  // the identifier, with "_sharp", "_rounded" or "_outlined" for those styles
  char32_t glyph = 0;
};

// The whole catalogue: the four styles of each icon together, icons in the icon set's order.
std::span<const IconCatalogEntry> iconCatalog();

// The glyph of an identifier, or 0 when there is none.
char32_t iconGlyph(std::string_view name);

// The toolkit's identifier of an icon-set name: a leading number is spelled out ("10k" is
// "ten_k", "3d_rotation" is "threed_rotation", "123" is "onetwothree").
std::string iconIdentifier(std::string_view iconSetName);

}  // namespace trevix
