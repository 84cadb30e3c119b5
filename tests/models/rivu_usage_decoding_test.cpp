/*
 * Pins how loosely typed input (numbers, numeric text, booleans, null) turns into bounded numbers.
 * The tests begin with the two text grammars, one for integers and one for reals, and then go
 * through the readers that take a whole Value and add defaults, clamping and rounding. Unreadable
 * text mostly ends in a default or an empty optional, while a NaN or infinity held as a number
 * makes the integer readers throw. The cases share no state, so they can run in any order.
 */
#include "models/rivu_usage_decoding.h"
#include "base/field_reader.h"

#include "models/rivu_number_text.h"
#include "models/rivu_sketch_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trevix {
namespace {

using D = RivuUsageDecoding;
// Equals 2^53 - 1. Up to this bound a double holds every integer exactly, so a count clamped here
// survives a trip through a double unchanged.
constexpr std::int64_t kMax = 9'007'199'254'740'991;

// Holds NaN as a number, which JSON text cannot express. The readers treat it differently from the
// text "NaN", so both forms need their own cases.
Value nan() {
  return Value(std::numeric_limits<double>::quiet_NaN());
}
Value inf() {
  return Value(std::numeric_limits<double>::infinity());
}

// The whole text must match after blanks are trimmed: "1 2" and "4.0" fail instead of yielding the
// digits before the odd character. A sign may precede a hexadecimal prefix, so "-0X10" gives -16.
TEST(RivuNumberTextTest, IntegerGrammarIsSignDecimalOrHexOnly) {
  using numbertext::Overflow;
  const struct {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"42", 42},     {" -17 ", -17},
      {"+8", 8},      {"0x1F", 31},
      {"-0X10", -16}, {"abc", {}},
      {"", {}},       {"  ", {}},
      {"4.0", {}},    {"1e3", {}},
      {"0x", {}},     {"0xZ", {}},
      {"--1", {}},    {"1 2", {}},
      {"inf", {}},    {"\u00a012\u2003", 12},  // Unicode blanks around the number are allowed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(numbertext::parseInteger(c.text, Overflow::Reject), c.expected);
  }
  // Twenty nines lie beyond the 64-bit maximum of about 9.22e18. The syntax is valid, so the
  // Overflow argument alone decides between the nearest limit and no result.
  EXPECT_EQ(numbertext::parseInteger("99999999999999999999", Overflow::Saturate),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(numbertext::parseInteger("-99999999999999999999", Overflow::Saturate),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(numbertext::parseInteger("99999999999999999999", Overflow::Reject), std::nullopt);
}

// Case matters for the special words: "NaN" and "-Infinity" parse, but "nan", "inf" and "infinity"
// do not. An exponent needs digits and a point needs a digit on at least one side, hence "5."
// passes and "." fails.
TEST(RivuNumberTextTest, RealGrammarRejectsWhatStrtodWouldAccept) {
  const struct {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"12.5", 12.5}, {" -3 ", -3.0}, {".5", 0.5}, {"5.", 5.0},      {"1e3", 1000.0},
      {"2E-2", 0.02}, {"+7", 7.0},    {"inf", {}}, {"infinity", {}}, {"nan", {}},
      {"0x10", {}},   {"0x1p3", {}},  {"1e", {}},  {".", {}},        {"1.2.3", {}},
      {"12abc", {}},  {"", {}},       {"1,5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(numbertext::parseReal(c.text), c.expected);
  }
  // NaN never compares equal to itself, so it cannot sit in the table above and needs isnan.
  EXPECT_TRUE(std::isnan(*numbertext::parseReal("NaN")));
  EXPECT_EQ(*numbertext::parseReal("-Infinity"), -std::numeric_limits<double>::infinity());
  // Magnitude is no reason to reject real text: too large becomes infinity and too small becomes
  // zero.
  EXPECT_EQ(*numbertext::parseReal("1e999"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*numbertext::parseReal("1e-999"), 0.0);
}

// Fractions in numbers are cut off (4.9 gives 4), negatives rise to 0 and large values stop at
// kMax.
TEST(RivuUsageDecodingTest, BoundedNonNegativeInteger) {
  EXPECT_EQ(D::boundedNonNegativeInteger("42"), 42);
  EXPECT_EQ(D::boundedNonNegativeInteger(4.9), 4);
  EXPECT_EQ(D::boundedNonNegativeInteger(-3), 0);
  EXPECT_EQ(D::boundedNonNegativeInteger("abc"), 0);
  EXPECT_EQ(D::boundedNonNegativeInteger(Value()), 0);
  EXPECT_EQ(D::boundedNonNegativeInteger(true), 0);
  EXPECT_EQ(D::boundedNonNegativeInteger("0x10"), 16);
  EXPECT_EQ(D::boundedNonNegativeInteger(kMax + 1), kMax);
  // This value does not fit a signed 64-bit integer. A plain cast would turn it into -1 and then
  // 0, so the upper bound has to be applied before narrowing.
  EXPECT_EQ(D::boundedNonNegativeInteger(std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(D::boundedNonNegativeInteger(1e300), kMax);
  EXPECT_EQ(D::boundedNonNegativeInteger("99999999999999999999"), kMax);
  EXPECT_THROW(D::boundedNonNegativeInteger(nan()), RecordUnsupportedValueError);
  EXPECT_THROW(D::boundedPercent(inf()), RecordUnsupportedValueError);
  // The integer readers take no real text and no infinity text.
  EXPECT_EQ(D::boundedNonNegativeInteger("Infinity"), 0);
  EXPECT_EQ(D::boundedNonNegativeInteger("7.5"), 0);
}

// Null means "no value" here, while unreadable text differs by reader: 0 from
// boundedOptionalInteger, nothing from the percent readers.
TEST(RivuUsageDecodingTest, OptionalAndPercentReaders) {
  EXPECT_EQ(D::boundedOptionalInteger(Value()), std::nullopt);
  EXPECT_EQ(D::boundedOptionalInteger("x"), 0);
  EXPECT_EQ(D::boundedOptionalInteger(90), 90);
  EXPECT_EQ(D::boundedPercent(150), 100);
  EXPECT_EQ(D::boundedPercent("7"), 7);
  EXPECT_EQ(D::boundedPercent("7.5"), std::nullopt);
  EXPECT_EQ(D::boundedPercent(-4), 0);
  EXPECT_EQ(D::boundedPercent(Value()), std::nullopt);
  EXPECT_EQ(D::boundedDecimalPercent(-2), 0.0);
  // Since -0.0 == 0.0, an equality check would miss a kept minus sign; signbit shows it was
  // removed.
  EXPECT_FALSE(std::signbit(*D::boundedDecimalPercent(-0.0)));
  EXPECT_EQ(D::boundedDecimalPercent("NaN"), std::nullopt);
  EXPECT_EQ(D::boundedDecimalPercent("Infinity"), std::nullopt);
  EXPECT_EQ(D::boundedDecimalPercent(nan()), std::nullopt);
  EXPECT_EQ(D::boundedDecimalPercent("12.25"), 12.25);
  EXPECT_EQ(D::boundedDecimalPercent(140.5), 100.0);
}

TEST(RivuUsageDecodingTest, RealReaders) {
  EXPECT_EQ(D::boundedNonNegativeDouble("12.5"), 12.5);
  EXPECT_EQ(D::boundedNonNegativeDouble(-1), 0.0);
  EXPECT_EQ(D::boundedNonNegativeDouble(Value()), 0.0);
  EXPECT_EQ(D::boundedNonNegativeDouble("Infinity"), 0.0);
  EXPECT_EQ(D::boundedNonNegativeDouble("inf"), 0.0);
  EXPECT_EQ(D::boundedNonNegativeDouble(1e300), static_cast<double>(kMax));
  EXPECT_EQ(D::boundedOptionalNonNegativeDouble(Value()), std::nullopt);
  // Optional readers drop a negative instead of raising it to 0. Zero itself is accepted here but
  // not by positiveDouble.
  EXPECT_EQ(D::boundedOptionalNonNegativeDouble(-0.5), std::nullopt);
  EXPECT_EQ(D::boundedOptionalNonNegativeDouble(0), 0.0);
  EXPECT_EQ(D::positiveDouble(0), std::nullopt);
  EXPECT_EQ(D::positiveDouble("500000"), 500000.0);
  EXPECT_EQ(D::positiveDouble("0x10"), std::nullopt);  // no hexadecimal reals
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
  EXPECT_EQ(D::rounded(2.5), 3);
  EXPECT_EQ(D::rounded(-2.5), -3);
  EXPECT_EQ(D::rounded(1234.4), 1234);
}

// The fallback is 0.0 unless the caller passes one, as with the 1.0 for null.
TEST(RivuSketchDecodingTest, DoubleValueFallsBackForNonFiniteAndUnparsable) {
  EXPECT_EQ(RivuSketchDecoding::doubleValue("12.5"), 12.5);
  EXPECT_EQ(RivuSketchDecoding::doubleValue(true), 0.0);
  EXPECT_EQ(RivuSketchDecoding::doubleValue(Value(), 1.0), 1.0);
  EXPECT_EQ(RivuSketchDecoding::doubleValue(7), 7.0);
  // Non-finite geometry cannot be stored as JSON nor painted: it takes the fallback.
  EXPECT_EQ(RivuSketchDecoding::doubleValue("NaN", 1.0), 1.0);
  EXPECT_EQ(RivuSketchDecoding::doubleValue("-Infinity", 1.0), 1.0);
  EXPECT_EQ(RivuSketchDecoding::doubleValue(nan(), 3.0), 3.0);
  EXPECT_EQ(RivuSketchDecoding::doubleValue("inf", 2.0), 2.0);
}

TEST(RivuSketchDecodingTest, IntValue) {
  EXPECT_EQ(RivuSketchDecoding::intValue("0xe3af"), 0xe3af);
  EXPECT_EQ(RivuSketchDecoding::intValue("abc"), std::nullopt);
  EXPECT_EQ(RivuSketchDecoding::intValue(58287.9), 58287);
  // Truncation goes toward zero; rounding down would give -4.
  EXPECT_EQ(RivuSketchDecoding::intValue(-3.7), -3);
  EXPECT_EQ(RivuSketchDecoding::intValue(Value()), std::nullopt);
  EXPECT_EQ(RivuSketchDecoding::intValue(" 12 "), 12);
  EXPECT_EQ(RivuSketchDecoding::intValue("12.0"), std::nullopt);
  EXPECT_THROW(RivuSketchDecoding::intValue(inf()), RecordUnsupportedValueError);
}

}  // namespace
}  // namespace trevix
