/*
 * Expands the icon font's glyph list into a catalogue of styled identifiers and answers lookups
 * from it. The first call to iconCatalog or iconGlyph builds one shared Catalog, which holds the
 * entries in order and a map from identifier to glyph. Both are filled in the same pass through
 * iconIdentifier, and neither changes afterwards, so the span handed out stays valid.
 */
#include "quilm/press/icon_catalog.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace trevix {

namespace {

struct IconSetGlyph {
  const char* name;
  char32_t glyph;
};

// Generated at configure time from the icon font's codepoint list.
constexpr IconSetGlyph kIconSetGlyphs[] = {
#include "icon_codepoints.inc"
};

constexpr const char* kStyles[] = {"", "_sharp", "_rounded", "_outlined"};

// Takes 0 to 99 only, since larger or negative numbers would index outside the tables. Tens and
// ones are joined without a separator: 24 gives "twentyfour".
std::string numberWord(int number) {
  static constexpr const char* kOnes[] = {
      "zero",     "one",     "two",     "three",     "four",     "five",    "six",
      "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
      "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  static constexpr const char* kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                                          "fifty", "sixty", "seventy", "eighty", "ninety"};
  if (number < 20) return kOnes[number];
  std::string word = kTens[number / 10];
  if (number % 10 != 0) word += kOnes[number % 10];
  return word;
}

struct Catalog {
  std::vector<IconCatalogEntry> entries;
  // The transparent comparator lets iconGlyph search with a string_view without building a string.
  std::map<std::string, char32_t, std::less<>> glyphs;
};

const Catalog& catalog() {
  static const Catalog built = [] {
    Catalog c;
    c.entries.reserve(std::size(kIconSetGlyphs) * std::size(kStyles));
    std::set<std::string, std::less<>> plainNames;
    // All plain names are gathered before any styled name is made, because the clashing icon may
    // come later in the list.
    for (const IconSetGlyph& icon : kIconSetGlyphs) plainNames.insert(iconIdentifier(icon.name));
    for (const IconSetGlyph& icon : kIconSetGlyphs) {
      const std::string identifier = iconIdentifier(icon.name);
      for (const char* style : kStyles) {
        std::string name = identifier + style;
        // A few icons of the set are named like another's style ("pie_chart_outlined"): the icon
        // of that name wins.
        if (*style != '\0' && plainNames.contains(name)) continue;
        // Only the plain style's glyphs are packaged: the other styles draw them too.
        IconCatalogEntry entry{"material", std::move(name), icon.glyph};
        // The map copies the name here, before the entry is moved away on the next line. If a name
        // repeats, emplace keeps the first glyph.
        c.glyphs.emplace(entry.name, entry.glyph);
        c.entries.push_back(std::move(entry));
      }
    }
    return c;
  }();
  return built;
}

}  // namespace

std::string iconIdentifier(std::string_view name) {
  if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.front()))) {
    return std::string(name);
  }
  // These two must be matched before the rule for 100 and above, which would turn them into "n123"
  // and "n360".
  if (name == "123") return "onetwothree";
  if (name == "360") return "threesixty";
  std::size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
  const int number = std::stoi(std::string(name.substr(0, digits)));
  std::string rest(name.substr(digits));
  if (number >= 100) return "n" + std::string(name);
  // "3d" and "2d" join their letter; every other rest is its own word.
  if (rest.size() >= 1 && rest[0] == 'd' && (rest.size() == 1 || rest[1] == '_')) {
    return numberWord(number) + rest;
  }
  if (rest.empty()) return numberWord(number);
  if (rest.front() == '_') return numberWord(number) + rest;
  // "10k" splits into 10 and "k" and arrives here as "ten_k"; a rest that already starts with an
  // underscore was handled above, so it is not doubled.
  return numberWord(number) + "_" + rest;
}

std::span<const IconCatalogEntry> iconCatalog() {
  return catalog().entries;
}

char32_t iconGlyph(std::string_view name) {
  const auto& glyphs = catalog().glyphs;
  const auto found = glyphs.find(name);
  return found == glyphs.end() ? 0 : found->second;
}

}  // namespace trevix
