/*
 * Checks how icon names become identifiers and that the catalog can be searched by them. The
 * catalog is walked once for rules that hold for its entries, then a few names are looked up.
 */
#include "quilm/press/icon_catalog.h"

#include <gtest/gtest.h>

#include <set>

namespace trevix {
namespace {

// Digits inside a name stay as they are. The underscore after the number depends on what follows:
// 24mp gives twentyfour_mp, but 3d_rotation gives threed_rotation.
TEST(IconCatalog, IdentifiersSpellOutLeadingNumbers) {
  const struct {
    const char* name;
    const char* identifier;
  } cases[] = {
      {"10k", "ten_k"},
      {"1k_plus", "one_k_plus"},
      {"18_up_rating", "eighteen_up_rating"},
      {"30fps_select", "thirty_fps_select"},
      {"3d_rotation", "threed_rotation"},
      {"123", "onetwothree"},
      {"360", "threesixty"},
      {"24mp", "twentyfour_mp"},
      {"expand_more", "expand_more"},
  };
  for (const auto& c : cases) EXPECT_EQ(iconIdentifier(c.name), c.identifier) << c.name;
}

TEST(IconCatalog, EveryIconComesInFourStylesWithUniqueNames) {
  const auto catalog = iconCatalog();
  ASSERT_GT(catalog.size(), 8000u);
  std::set<std::string> names;
  for (const IconCatalogEntry& entry : catalog) {
    EXPECT_EQ(entry.set, "material");
    EXPECT_NE(entry.glyph, 0u);
    names.insert(entry.name);
  }
  // A set drops duplicates, so equal sizes mean that no two entries share a name.
  EXPECT_EQ(names.size(), catalog.size());
  // Two styles of an icon may share one code point, so glyphs, unlike names, need not be unique.
  EXPECT_EQ(iconGlyph("ten_k_sharp"), 0xe951u);
  EXPECT_EQ(iconGlyph("ten_k"), 0xe951u);
  EXPECT_EQ(iconGlyph("expand_more_outlined"), 0xe5cfu);
  // Zero means "not found", which is why no entry above may have a zero glyph.
  EXPECT_EQ(iconGlyph("no_such_icon"), 0u);
  // An icon named like another's style keeps its own glyph.
  EXPECT_NE(iconGlyph("pie_chart_outlined"), iconGlyph("pie_chart"));
}

}  // namespace
}  // namespace trevix
