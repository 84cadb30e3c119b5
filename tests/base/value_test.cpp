/*
 * Checks how a Value is written as JSON and read back: key order, number kinds, damaged text,
 * nesting depth and whole numbers. Reading comes in two forms that must refuse the same input,
 * parseJson by throwing invalid_json and tryParseJson by returning nothing.
 */
#include "base/value.h"

#include "base/error.h"
#include "support/error_matchers.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using ::testing::HasSubstr;

TEST(ValueTest, KeepsInsertionOrderAndNumberKinds) {
  Value map = Value::object();
  map["zeta"] = 1;
  // A real keeps its ".0" when written; as plain 5 it would read back as an integer.
  map["alpha"] = 5.0;
  map["mid"] = -3;
  EXPECT_EQ(toJson(map), R"({"zeta":1,"alpha":5.0,"mid":-3})");

  const Value parsed = parseJson(R"({"b":5,"a":5.0,"c":-7})");
  EXPECT_TRUE(parsed["b"].is_number_integer());
  EXPECT_TRUE(parsed["a"].is_number_float());
  EXPECT_EQ(parsed.begin().key(), "b");
  EXPECT_EQ(toJson(parsed), R"({"b":5,"a":5.0,"c":-7})");
}

TEST(ValueTest, WritesCompactOrIndentedWithOptionalNewline) {
  const Value value = {{"a", 1}, {"list", {true, nullptr}}};
  EXPECT_EQ(toJson(value, JsonStyle::Compact, TrailingNewline::Yes),
            "{\"a\":1,\"list\":[true,null]}\n");
  EXPECT_EQ(toJson(value, JsonStyle::Indented),
            "{\n  \"a\": 1,\n  \"list\": [\n    true,\n    null\n  ]\n}");
}

TEST(ValueTest, InvalidUtf8IsReplacedNotThrown) {
  // Neither byte can occur in UTF-8, and each gets a replacement character of its own (EF BF BD).
  const Value value = std::string("ok\xff\xfe!");
  EXPECT_EQ(toJson(value), "\"ok\xEF\xBF\xBD\xEF\xBF\xBD!\"");
}

TEST(ValueTest, ParseFailuresAreTypedOrAbsent) {
  // A number past the range of a double is the library's own range error: refused alike.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,2]x", "nul", "1e309", "[-1e400]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tryParseJson(bad).has_value());
    EXPECT_THAT([&] { parseJson(bad); }, test::ThrowsCode("invalid_json"));
  }
  // Blanks around the value are accepted, unlike the trailing x above.
  EXPECT_TRUE(tryParseJson(" [1] ").has_value());
}

TEST(ValueTest, NestingIsBoundedWhenParsing) {
  const auto lists = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // At the bound a value parses, copies and writes back.
  const Value deepest = parseJson(lists(kMaxJsonDepth));
  const Value copy = deepest;
  EXPECT_EQ(toJson(copy), lists(kMaxJsonDepth));
  EXPECT_TRUE(tryParseJson(lists(kMaxJsonDepth)).has_value());

  std::string maps;
  // The loop runs to the bound inclusive, so it opens one map too many, and the next line closes
  // them all.
  for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) maps += R"({"a":)";
  maps += "1" + std::string(kMaxJsonDepth + 1, '}');
  // One level more fails, and 200,000 levels (400 kB) fail as cleanly, both naming where.
  for (const std::string& text : {lists(kMaxJsonDepth + 1), maps, lists(200000)}) {
    // The trace shows the length, because the text can be 400,000 characters long.
    SCOPED_TRACE(text.size());
    EXPECT_FALSE(tryParseJson(text).has_value());
    EXPECT_THAT([&] { parseJson(text); },
                test::ThrowsCode("invalid_json", HasSubstr("nested deeper than 256 levels")));
  }
  // Brackets inside texts, also after an escaped quote, are no nesting.
  const std::string inText = R"([")" + std::string(1000, '[') + R"(\"{"])";
  // 1000 brackets, one unescaped quote and one brace make 1002.
  EXPECT_EQ(parseJson(inText)[0].get<std::string>().size(), 1002u);
}

TEST(ValueTest, IntegerValueRejectsRealsAndOverflow) {
  EXPECT_EQ(integerValue(parseJson("42")), 42);
  EXPECT_EQ(integerValue(parseJson("-42")), -42);
  EXPECT_EQ(integerValue(parseJson("9223372036854775807")), INT64_MAX);
  // One past the largest signed 64-bit number parses, but it has no integer value, and neither
  // does 3.0, although it is whole.
  EXPECT_EQ(integerValue(parseJson("9223372036854775808")), std::nullopt);
  EXPECT_EQ(integerValue(parseJson("3.0")), std::nullopt);
  EXPECT_EQ(integerValue(parseJson("\"3\"")), std::nullopt);
}

}  // namespace
}  // namespace trevix
