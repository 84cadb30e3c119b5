/*
 * Pins down how version text is split into identifiers and how those are ordered, from whole
 * versions through bare identifier lists to single numbers. The whole-version results follow from
 * the lower levels, so a failure there usually shows in several tests.
 */
#include "shell/updates/update_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using Identifiers = std::vector<std::string>;

// Blanks around the text, one leading v and everything from the plus sign on are dropped. The
// first hyphen then starts the pre-release part, and each part splits at punctuation and between
// digits and letters. So 1.2rc1 gives 1, 2, rc, 1, and the hyphen in 1.0+build-7 starts nothing.
TEST(UpdateVersionTest, ParsesCoreAndPreReleaseIdentifiers) {
  const struct {
    std::string text;
    Identifiers core;
    Identifiers preRelease;
  } cases[] = {
      {"V2.10.0-beta.3+77", {"2", "10", "0"}, {"beta", "3"}},
      {"  v1.2.3  ", {"1", "2", "3"}, {}},
      {"1.2rc1", {"1", "2", "rc", "1"}, {}},
      {"1.0.0-rc-1", {"1", "0", "0"}, {"rc", "1"}},
      {"1.0+build-7", {"1", "0"}, {}},
      {"vv1", {"v", "1"}, {}},
      {"2.0-", {"2", "0"}, {}},
      {"-beta", {}, {"beta"}},
      {"", {}, {}},
      {"v", {}, {}},
      {"+5", {}, {}},
      {"1.ä.2", {"1", "2"}, {}},
  };
  for (const auto& c : cases) {
    const UpdateVersion version = UpdateVersion::parse(c.text);
    EXPECT_EQ(version.core(), c.core) << '"' << c.text << '"';
    EXPECT_EQ(version.preRelease(), c.preRelease) << '"' << c.text << '"';
  }
}

// Reduces a comparison result to -1, 0 or 1, since the tests rely only on its sign.
int sign(int value) {
  return (value > 0) - (value < 0);
}

// Numbers compare by value, so beta.2 comes before beta.10, and a number ranks below a word. A
// missing core identifier reads as 0, but a shorter pre-release list ranks lower.
TEST(UpdateVersionTest, OrdersReleasesAndPreReleases) {
  const struct {
    std::string left;
    std::string right;
    int order;
  } cases[] = {
      {"1.2", "1.2.0", 0},
      {"V3", "3", 0},
      {"1.2.0-beta", "1.2.0", -1},
      {"1.2.0", "1.2.0-beta", 1},
      {"1.2.0-beta.2", "1.2.0-beta.10", -1},
      {"1.2.0-2", "1.2.0-alpha", -1},
      {"1.2.0-alpha", "1.2.0-alpha.1", -1},
      {"1.2.0-Beta", "1.2.0-beta", 0},
      {"1.10", "1.9", 1},
      {"1.2a", "1.2", 1},  // a word where the other has the missing 0
      {"2.0.0+5", "2.0.0+9", 0},
      {"1.01", "1.1", 0},
      {"99999999999999999999999", "99999999999999999999998", 1},
  };
  for (const auto& c : cases) {
    const int order = UpdateVersion::parse(c.left).compareTo(UpdateVersion::parse(c.right));
    EXPECT_EQ(sign(order), c.order) << c.left << " vs " << c.right;
  }
}

TEST(UpdateVersionTest, ComparesIdentifierListsPositionByPosition) {
  const struct {
    Identifiers left;
    Identifiers right;
    // Stands in for positions the shorter list lacks; without it, the shorter list ranks lower
    // when the shared positions are equal.
    std::optional<long long> missing;
    int order;
  } cases[] = {
      {{"1"}, {"1", "0"}, 0, 0},
      {{"1"}, {"1", "0"}, std::nullopt, -1},
      {{"1", "0"}, {"1"}, std::nullopt, 1},
      {{"1"}, {"1", "a"}, 0, -1},  // the missing 0 is a number, below a word
      {{"b"}, {"B"}, std::nullopt, 0},
      {{"a"}, {"b"}, std::nullopt, -1},
      {{"10"}, {"9"}, std::nullopt, 1},
      {{}, {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(UpdateVersion::compareIdentifierLists(c.left, c.right, c.missing)), c.order);
  }
}

TEST(UpdateVersionTest, ComparesWholeNumbersOfAnySize) {
  const struct {
    std::string left;
    std::string right;
    std::optional<int> order;
  } cases[] = {
      {"12", "11", 1},
      {"007", "7", 0},
      {" 8 ", "8", 0},
      {"-1", "0", -1},
      {"-0", "0", 0},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},
      {"x", "1", std::nullopt},
      {"1.5", "1", std::nullopt},
      {"", "1", std::nullopt},
      {"+", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Compared without sign(), so the function must return exactly -1, 0 or 1, or no value when
    // the left text is not a whole number.
    EXPECT_EQ(compareWholeNumbers(c.left, c.right), c.order) << c.left << " vs " << c.right;
  }
}

}  // namespace
}  // namespace trevix
