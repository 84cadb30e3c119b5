/*
 * Pins down the exact results of the helpers that order cards on the board and cut text into
 * search words. Order keys are compared as plain strings, so the tests check both the expected key
 * and that it sorts strictly between its neighbours. The tests call free functions with literal
 * input and share no state.
 */
#include "backend/embedded/server/functions/board_projection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix::foundation {
namespace {

TEST(BoardProjectionTest, OrderSuffixesFallStrictlyBetweenTheirBounds) {
  struct Case {
    std::string lower;
    std::optional<std::string> upper;
    std::string expected;
  };
  // The digits run 0-9 then a-z, worth 0 to 35, and an open end counts as 36. After "i" (18) comes
  // (18 + 36) / 2 = 27, which is "r"; between "i" and "r" the middle 22.5 rounds up to 23, "n".
  // Where no digit fits, the lower key is kept and extended.
  const Case cases[] = {
      {"", std::nullopt, "i"},        // the first card of a section
      {"i", std::nullopt, "r"},       // appended
      {"", std::string("i"), "9"},    // put first
      {"i", std::string("r"), "n"},   // between two
      {"i", std::string("j"), "ii"},  // neighbours with no digit between them
      {"", std::string("0001"), "0000i"},
      {"z", std::nullopt, "zi"},
      {"iz", std::string("j"), "izi"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> upper =
        c.upper ? std::optional<std::string_view>(*c.upper) : std::nullopt;
    const std::string suffix = orderSuffixBetween(c.lower, upper);
    EXPECT_EQ(suffix, c.expected) << c.lower << " .. " << c.upper.value_or("(end)");
    EXPECT_LT(c.lower, suffix);
    if (c.upper) {
      EXPECT_LT(suffix, *c.upper);
    }
  }
}

TEST(BoardProjectionTest, RepeatedInsertionsKeepTheirOrder) {
  // Always between the first card and its neighbour: the keys grow, but stay ordered.
  std::string lower = "i";
  std::string upper = "j";
  for (int i = 0; i < 200; ++i) {
    const std::string between = orderSuffixBetween(lower, std::string_view(upper));
    ASSERT_LT(lower, between);
    ASSERT_LT(between, upper);
    // A key ending in 0 would leave no room beneath it: no key sorts between "i" and "i0".
    ASSERT_NE(between.back(), '0');
    upper = between;
  }
}

TEST(BoardProjectionTest, SectionsKeepTheBoardOrder) {
  struct Case {
    const char* section;
    int index;
    const char* start;
  };
  const Case cases[] = {{"active", 0, "0#"},  {"review", 1, "1#"},    {"queued", 2, "2#"},
                        {"planned", 3, "3#"}, {"completed", 4, "4#"}, {"errors", 5, "5#"}};
  for (const Case& c : cases) {
    EXPECT_EQ(boardSectionIndex(c.section), c.index);
    EXPECT_EQ(boardSectionStart(c.section), c.start);
  }
  // An unknown section gives -1, so callers must check before using the index.
  EXPECT_EQ(boardSectionIndex("archived"), -1);
}

TEST(BoardProjectionTest, SearchWordsAreDistinctLowerCaseRunsOfLettersAndDigits) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Fix login, fix LOGIN!", {"fix", "login"}},
      {"SHOP-12 Straße café", {"shop", "12", "straße", "café"}},
      {"Ünïcödé ΣΊΣΥΦΟΣ 東京 2026", {"ünïcödé", "σίσυφος", "東京", "2026"}},
      {"!!! ...", {}},
      {"", {}},
  };
  // Words come back in order of first appearance, and lower-casing depends on the place in the
  // word: the last Σ becomes ς, the others σ.
  for (const Case& c : cases) {
    EXPECT_EQ(searchWords(c.text), c.words) << c.text;
  }
  // Words longer than a search may ask for are not kept.
  EXPECT_EQ(searchWords(std::string(81, 'a') + " ok"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace trevix::foundation
