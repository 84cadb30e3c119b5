/*
 * Checks functions that take UTF-8 text but measure, cut and compare it in UTF-16 units, along
 * with trimming, case mapping, splitting and regular expressions. Non-ASCII input is mostly
 * spelled as byte escapes, which also allows invalid sequences. Invalid bytes count as U+FFFD when
 * units are counted; cutting and trimming leave them as they were, while toLower and sanitizeUtf8
 * write the replacement character in their place. Regex offsets and lengths are in bytes of the
 * original string.
 */
#include "base/text.h"

#include "base/error.h"
#include "support/error_matchers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace trevix::text {
namespace {

// U+1F600 (four bytes, a surrogate pair in UTF-16).
const std::string kGrin = "\xF0\x9F\x98\x80";

TEST(TextTest, CountsUtf16UnitsReadingInvalidBytesAsReplacement) {
  // A sequence that is valid so far but breaks off counts once, so E2 82 is one unit. A byte that
  // cannot stand where it is counts for itself: A0 may not follow ED, which makes ED A0 80 three
  // units, and F4 90 80 80 makes four.
  const struct {
    std::string text;
    std::size_t units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},      // é
      {"\xE2\x82\xAC", 1},  // €
      {kGrin, 2},           // 😀
      {"a" + kGrin + "b", 4},
      {"\xFF", 1},      // never a lead byte
      {"\xE2\x82", 1},  // truncated €: one replacement
      {"\xE2\x82x", 2},
      {"\xC0\xAF", 2},          // overlong '/': two invalid bytes
      {"\xED\xA0\x80", 3},      // an encoded surrogate
      {"\xF4\x90\x80\x80", 4},  // above U+10FFFF
      {"\x80\x80" + kGrin, 4},  // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
    EXPECT_EQ(toUtf16(c.text).size(), c.units) << c.text;
  }
}

TEST(TextTest, CutsPrefixAndSuffixWithoutSplittingPairs) {
  const std::string s = "a" + kGrin + "b";  // units: a, hi, lo, b
  const struct {
    std::size_t units;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {0, "", ""},
      {1, "a", "b"},
      {2, "a", "b"},  // the pair does not fit whole either way
      {3, "a" + kGrin, kGrin + "b"},
      {4, s, s},
      {99, s, s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Prefix(s, c.units), c.prefix) << c.units;
    EXPECT_EQ(utf16Suffix(s, c.units), c.suffix) << c.units;
  }
  // Three units hold one pair and half of another. The half is dropped, so the result has two
  // units and not three.
  EXPECT_EQ(utf16Prefix(kGrin + kGrin, 3), kGrin);
  EXPECT_EQ(utf16Suffix(kGrin + kGrin, 3), kGrin);
  // The last character takes one unit; the one left over cannot hold the pair before it.
  EXPECT_EQ(utf16Suffix(kGrin + "\xC3\xA9", 2), "\xC3\xA9");
  // Invalid bytes are one unit each and are kept as they were.
  EXPECT_EQ(utf16Prefix("a\xFF"
                        "b",
                        2),
            "a\xFF");
  // The literals are split because a hex escape takes in each hex digit that follows it, and b is
  // one.
  EXPECT_EQ(utf16Suffix("a\xFF"
                        "b",
                        2),
            "\xFF"
            "b");
  // The broken sequence is a single unit, so both of its bytes are kept together.
  EXPECT_EQ(utf16Suffix("a\xE2\x82", 1), "\xE2\x82");
}

int sign(int v) {
  // Comparison functions promise just the sign of their result, so two results can be compared
  // only after reducing them to -1, 0 or 1.
  return (v > 0) - (v < 0);
}

TEST(TextTest, ComparesByUtf16UnitsNotBytes) {
  const std::string wave = "\xEF\xBD\x9E";  // U+FF5E, above the surrogate range
  EXPECT_LT(wave.compare(kGrin), 0);        // bytes: EF < F0
  EXPECT_GT(compareUtf16(wave, kGrin), 0);  // units: FF5E > D83D
  EXPECT_LT(compareUtf16(kGrin, wave), 0);

  // Agrees with comparing the UTF-16 forms across ASCII, BMP, private use and astral text.
  const std::vector<std::string> samples = {"",
                                            "a",
                                            "ab",
                                            "b",
                                            "\xC3\xA9",
                                            "\xED\x9F\xBF" /* U+D7FF */,
                                            "\xEE\x80\x80" /* U+E000 */,
                                            wave,
                                            kGrin,
                                            "\xF0\x9F\x98\x81",
                                            kGrin + "a",
                                            "a" + kGrin,
                                            "\xFF",
                                            "\xEF\xBF\xBD"};
  // Each sample meets each other one in both orders, and itself. "\xFF" and U+FFFD become the same
  // unit, so they have to compare as equal although their bytes differ.
  for (const auto& a : samples) {
    for (const auto& b : samples) {
      EXPECT_EQ(sign(compareUtf16(a, b)), sign(toUtf16(a).compare(toUtf16(b))))
          << "'" << a << "' vs '" << b << "'";
    }
  }
}

TEST(TextTest, TrimsUnicodeWhiteSpaceAndByteOrderMarks) {
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string lineSep = "\xE2\x80\xA8";
  const std::string zwsp = "\xE2\x80\x8B";  // not white space
  const std::string padded =
      bom + " \t" + nbsp + ideographic + "x " + nbsp + "y" + lineSep + "\n\r" + nbsp;
  // White space between x and y stays; only the two ends are trimmed.
  EXPECT_EQ(trim(padded), "x " + nbsp + "y");
  EXPECT_EQ(trimLeft(padded), "x " + nbsp + "y" + lineSep + "\n\r" + nbsp);
  EXPECT_EQ(trimRight(padded), bom + " \t" + nbsp + ideographic + "x " + nbsp + "y");
  EXPECT_EQ(trim(zwsp + "x"), zwsp + "x");
  EXPECT_EQ(trim(nbsp + ideographic), "");
  // The invalid byte is not white space, so trimming stops at it and leaves it unchanged.
  EXPECT_EQ(trimRight("\xFF "), "\xFF");

  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \xE2\x80\x83" + lineSep + bom));
  EXPECT_FALSE(isBlank(zwsp));
  EXPECT_FALSE(isBlank(" \xFF"));

  // The result is trimmed as well: " origin \n" comes back as "origin".
  EXPECT_EQ(firstNonBlank({std::nullopt, "  ", " origin \n"}), "origin");
  EXPECT_EQ(firstNonBlank({"a", "b"}), "a");
  EXPECT_EQ(firstNonBlank({std::nullopt, "", "\t" + nbsp}), std::nullopt);
}

TEST(TextTest, MapsCaseWithFullUnicodeRules) {
  // Case mapping can change the length: one sharp s becomes two letters.
  EXPECT_EQ(toUpper("stra\xC3\x9F"
                    "e"),
            "STRASSE");
  EXPECT_EQ(toUpper("\xEF\xAC\x81"), "FI");     // ligature fi
  EXPECT_EQ(toLower("\xC4\xB0"), "i\xCC\x87");  // İ -> i + combining dot above
  EXPECT_EQ(toLower("\xC3\x80\xC3\x89 ABC"), "\xC3\xA0\xC3\xA9 abc");
  EXPECT_EQ(toUpper("\xCE\xB1\xCF\x82"), "\xCE\x91\xCE\xA3");                  // ας -> ΑΣ
  EXPECT_EQ(toUpper(kGrin + "\xF0\x90\x90\xA8"), kGrin + "\xF0\x90\x90\x80");  // Deseret
  // Unlike trimming, case mapping replaces an invalid byte with U+FFFD.
  EXPECT_EQ(toLower("A\xFF"), "a\xEF\xBF\xBD");
  // Capital sigma lower-cases to the final form at the end of a word only.
  const struct {
    const char* upper;
    const char* lower;
  } sigmas[] = {
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ
      {"\xCE\x91\xCE\xA3 \xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82 \xCE\xB1\xCF\x82."},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                    // ΣΑ: initial
      {"\xCE\xA3", "\xCF\x83"},                                    // alone
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},  // apostrophe is ignorable
      {"\xCE\x91\xCE\xA3\xCC\x81", "\xCE\xB1\xCF\x82\xCC\x81"},    // combining mark after
      {"\xF0\x90\x90\x80\xCE\xA3", "\xF0\x90\x90\xA8\xCF\x82"},    // astral cased letter before
  };
  // The final form needs a cased letter before the sigma and none after it, and the search passes
  // over apostrophes and combining marks. In the row with the apostrophe the alpha behind it keeps
  // the sigma ordinary; with just a combining accent behind it the sigma is still final. A sigma
  // alone has no letter before it and stays ordinary.
  for (const auto& c : sigmas) EXPECT_EQ(toLower(c.upper), c.lower) << c.upper;
}

TEST(TextTest, ConvertsAndValidatesUtf8) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC" + kGrin;
  EXPECT_EQ(toUtf16(mixed), u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(fromUtf16(toUtf16(mixed)), mixed);
  // None of these surrogates forms a pair: a high one stands before x, two low ones follow, and a
  // high one ends the text. Each turns into a U+FFFD of its own.
  const char16_t lone[] = {0xD800, u'x', 0xDC00, 0xDE00, 0xD83D};
  EXPECT_EQ(fromUtf16(std::u16string_view(lone, 5)),
            "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

  EXPECT_TRUE(isValidUtf8(mixed));
  // A replacement character in the input is valid text, so finding U+FFFD after decoding does not
  // prove that the bytes were bad.
  EXPECT_TRUE(isValidUtf8("\xEF\xBF\xBD"));  // a real U+FFFD
  for (const std::string bad :
       {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82", "\x80",
        "\xF0\x9F\x98" /* truncated, three bytes like a real U+FFFD */}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
  EXPECT_EQ(sanitizeUtf8(mixed), mixed);
  // Three bytes go in and three come out, so comparing lengths would not show that the text was
  // changed.
  EXPECT_EQ(sanitizeUtf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  // FF, the broken E2 82 and C0 give one replacement each, and the b that interrupts the sequence
  // is kept.
  EXPECT_EQ(sanitizeUtf8("a\xFF\xE2\x82"
                         "b\xC0"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(TextTest, SplitsAtASeparatorKeepingOrDroppingEmptyParts) {
  using Parts = std::vector<std::string>;
  struct Case {
    std::string text;
    std::string separator;
    Parts kept;
    Parts dropped;
  };
  // With empty parts kept, n separators give n + 1 parts: "/a//b/" has four and gives five, and an
  // empty text gives one empty part. The NUL row passes its length explicitly because the text
  // would otherwise end at the first NUL.
  const Case cases[] = {
      {"", "/", {""}, {}},
      {"a", "/", {"a"}, {"a"}},
      {"a/b/c", "/", {"a", "b", "c"}, {"a", "b", "c"}},
      {"/a//b/", "/", {"", "a", "", "b", ""}, {"a", "b"}},
      {"//", "/", {"", "", ""}, {}},
      {"one\ntwo\n", "\n", {"one", "two", ""}, {"one", "two"}},
      {std::string("x\0y\0", 4), std::string(1, '\0'), {"x", "y", ""}, {"x", "y"}},
      {"a\r\nb\nc", "\r\n", {"a", "b\nc"}, {"a", "b\nc"}},
      {"aaa", "aa", {"", "a"}, {"a"}},  // separators do not overlap
      {"k::v::", "::", {"k", "v", ""}, {"k", "v"}},
      {"\xC3\xA9/" + kGrin, "/", {"\xC3\xA9", kGrin}, {"\xC3\xA9", kGrin}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " at " + ::testing::PrintToString(c.separator));
    EXPECT_EQ(split(c.text, c.separator), c.kept);
    EXPECT_EQ(split(c.text, c.separator, EmptyParts::drop), c.dropped);
    // A separator of one character also goes through the overload that takes a char, which must
    // give the same parts.
    if (c.separator.size() == 1) {
      EXPECT_EQ(split(c.text, c.separator.front()), c.kept);
      EXPECT_EQ(split(c.text, c.separator.front(), EmptyParts::drop), c.dropped);
    }
  }
  // An empty separator would match at each position without using up any text, so it is refused.
  EXPECT_THAT([] { split("a", ""); }, test::ThrowsCode("invalid_argument"));
}

TEST(TextTest, RegexMatchesUnicodeClassesWithByteOffsets) {
  const std::string subject =
      "\xC2\xA1H\xC3\xA9llo, w\xC3\xB6rld " + kGrin + " \xE6\x97\xA5\xE6\x9C\xAC!";
  const Regex letters("\\p{L}+");
  const auto matches = letters.allMatches(subject);
  ASSERT_EQ(matches.size(), 3u);
  const std::string words[] = {"H\xC3\xA9llo", "w\xC3\xB6rld", "\xE6\x97\xA5\xE6\x9C\xAC"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(matches[i].groups[0], words[i]);
    // find returns a byte index, which is what the offset has to be. The first word has five
    // letters but a length of 6, as its é takes two bytes.
    EXPECT_EQ(matches[i].offset, subject.find(words[i]));
    EXPECT_EQ(matches[i].length, words[i].size());
  }

  // Starting inside a character moves to the next one; offsets stay bytes.
  const auto second = letters.firstMatch(subject, subject.find("w") + 2);
  ASSERT_TRUE(second);
  // From the w, byte 1 and byte 2 are the two halves of ö. The search was started at the second
  // half, so it moves on to the r at byte 3.
  EXPECT_EQ(second->offset, subject.find("w") + 3);
  EXPECT_EQ(second->groups[0], "rld");
  // A start at the end of the text, or even past it, gives no match instead of an error.
  EXPECT_FALSE(letters.firstMatch(subject, subject.size()));
  EXPECT_FALSE(letters.firstMatch(subject, subject.size() + 1));

  // Invalid bytes do not shift later offsets.
  const auto afterBad = Regex("b").firstMatch(
      "\xFF\xE2\x82"
      "ab");
  ASSERT_TRUE(afterBad);
  // FF, E2, 82 and a are four bytes, although they are read as three characters, so b is at byte
  // 4.
  EXPECT_EQ(afterBad->offset, 4u);

  EXPECT_TRUE(Regex("^\\d+$").search("\xD9\xA1\xD9\xA2"));  // Arabic-Indic digits
  EXPECT_TRUE(Regex("\\w").fullMatch("\xC3\xA9"));
}

TEST(TextTest, RegexGroupsAndOptions) {
  const Regex pair("(?<key>\\p{L}+)=(?<value>\\d+)?(x)?");
  const auto m = pair.firstMatch("-- cl\xC3\xA9=");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->offset, 3u);
  // The whole match is entry 0, followed by the three groups. Groups that took no part keep their
  // place as nullopt.
  ASSERT_EQ(m->groups.size(), 4u);
  EXPECT_EQ(m->group("key"), "cl\xC3\xA9");
  EXPECT_EQ(m->group("value"), std::nullopt);
  EXPECT_EQ(m->groups[3], std::nullopt);
  // An unknown group name gives nullopt too, so it looks the same as a group that did not match.
  EXPECT_EQ(m->group("missing"), std::nullopt);
  EXPECT_EQ(pair.firstMatch("k=12")->group("value"), "12");

  const Regex digits("\\d+");
  EXPECT_TRUE(digits.fullMatch("123"));
  EXPECT_FALSE(digits.fullMatch("123a"));
  EXPECT_FALSE(Regex("a|ab").fullMatch("abc"));
  // A first match would stop at the alternative "a". fullMatch has to go on to "ab", which covers
  // the whole text.
  EXPECT_TRUE(Regex("a|ab").fullMatch("ab"));
  EXPECT_TRUE(digits.search("a1"));
  EXPECT_FALSE(digits.search("abc"));

  EXPECT_FALSE(Regex("\xC3\xA9"
                     "cole")
                   .search("\xC3\x89"
                           "COLE"));
  EXPECT_TRUE(Regex("\xC3\xA9"
                    "cole",
                    Regex::CaseInsensitive)
                  .search("\xC3\x89"
                          "COLE"));
  EXPECT_FALSE(Regex("^b").search("a\nb"));
  EXPECT_TRUE(Regex("^b", Regex::MultiLine).search("a\nb"));
  EXPECT_FALSE(Regex("a.b").search("a\nb"));
  EXPECT_TRUE(Regex("a.b", Regex::DotMatchesNewline).search("a\nb"));

  // The pattern is checked on construction, so a bad one fails here and not at the first match.
  EXPECT_THAT([] { Regex bad("(\\p{L}"); }, test::ThrowsCode("invalid_regex"));
}

TEST(TextTest, RegexReplacesLiterallyAndSurvivesCopies) {
  const Regex digits("\\d+");
  // The replacement is inserted as it stands: neither $1 nor the backslash and zero are read as
  // group references.
  EXPECT_EQ(digits.replaceAll("a1b22c", "$1\\0"), "a$1\\0b$1\\0c");
  EXPECT_EQ(digits.replaceAll("none", "#"), "none");
  // x* matches the empty text before a, between a and é, and at the end, but not between the two
  // bytes of é.
  EXPECT_EQ(Regex("x*").replaceAll("a\xC3\xA9", "-"), "-a-\xC3\xA9-");
  EXPECT_EQ(Regex("\\s+").replaceAll(kGrin + " \xE3\x80\x80" + kGrin, "_"), kGrin + "_" + kGrin);

  Regex copy = digits;
  Regex moved = std::move(copy);
  // copy has been moved from; assigning to it gives it a pattern again, after which both objects
  // can match.
  copy = moved;
  EXPECT_TRUE(copy.fullMatch("42"));
  EXPECT_TRUE(moved.fullMatch("42"));
}

}  // namespace
}  // namespace trevix::text
