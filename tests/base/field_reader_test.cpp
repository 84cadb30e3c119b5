/*
 * Reads fields out of JSON maps and writes records back, for missing, null, wrong-kind and
 * well-formed input. A FieldReader takes a map and a ValuePath; a failed read adds its key or list
 * index to that path, which is how the messages say where decoding stopped. SampleLeaf and
 * SampleColour are a small record and enum for the templated reads to work on. Some reads throw on
 * a wrong kind while others fall back to a default or to nothing, and the tests pin down which
 * does which.
 */
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trevix {

enum class SampleColour { red, greenBlue, blue };

// The names stand in the order of the enumerators (red 0, greenBlue 1, blue 2) and have to be
// changed together with them. The type text shows up both in enumDebugText, as in
// "SampleColour.blue", and in the message of a failed strictEnum.
template <>
struct EnumNames<SampleColour> {
  static constexpr std::string_view type = "SampleColour";
  static constexpr std::array<std::string_view, 3> names = {"red", "greenBlue", "blue"};
};

namespace {

struct SampleLeaf {
  const std::string name{};
  const std::int64_t size = 0;

  // The default path serves a map decoded on its own. As a list element the record is given a
  // longer path, so a bad name is reported at ticket.leaves[2].name and not at leaf.name.
  static SampleLeaf fromMap(const Value& map, const ValuePath& path = ValuePath("leaf")) {
    const FieldReader r(map, path);
    return SampleLeaf{.name = r.text("name"), .size = r.integer("size")};
  }
  static std::optional<SampleLeaf> tryFromObject(const Value& value) {
    return tryDecode<SampleLeaf>(value);
  }
  // The writer keeps the order of calls, so name comes before size in the JSON text that the
  // writer test expects.
  Value toMap() const { return FieldWriter(2).text("name", name).integer("size", size).take(); }
};

Value parse(std::string_view json) {
  return parseJson(json);
}

// A decode that must fail for the kind of a value, with the sentence that says where.
auto failsForType(std::string message) {
  // The wildcard leaves the error code open: the exception type and the message decide.
  return test::ThrowsCode<RecordDecodeError>(::testing::_, std::move(message));
}

TEST(FieldReaderTest, MissingAndNullTakeDefaults) {
  // Both inputs go through the same expectations, since an absent key and a key holding null must
  // look alike to each of these reads.
  for (const char* json : {"{}", R"({"t":null,"i":null,"n":null,"f":null,"l":null,"m":null})"}) {
    const Value map = parse(json);
    const ValuePath root("sample");
    const FieldReader r(map, root);
    EXPECT_EQ(r.text("t"), "");
    EXPECT_EQ(r.text("t", "fallback"), "fallback");
    EXPECT_EQ(r.optionalText("t"), std::nullopt);
    EXPECT_EQ(r.integer("i", 7), 7);
    EXPECT_EQ(r.optionalNumber("n"), std::nullopt);
    EXPECT_TRUE(r.flag("f", true));
    EXPECT_TRUE(r.textList("l").empty());
    EXPECT_EQ(r.optionalTextList("l"), std::nullopt);
    EXPECT_TRUE(r.recordList<SampleLeaf>("l").empty());
    // nested and optionalMap report nothing as a null pointer, whereas freeMap hands out an empty
    // object that can be dereferenced straight away.
    EXPECT_EQ(r.nested<SampleLeaf>("m"), nullptr);
    EXPECT_TRUE(r.freeMap("m")->is_object());
    EXPECT_TRUE(r.freeMap("m")->empty());
    EXPECT_EQ(r.optionalMap("m"), nullptr);
    EXPECT_EQ(r.enumByName("t", SampleColour::blue), SampleColour::blue);
    EXPECT_EQ(r.strictEnum("t", SampleColour::red), SampleColour::red);
  }
}

TEST(FieldReaderTest, HasTellsNullFromMissing) {
  const Value map = parse(R"({"present":null})");
  const ValuePath root("sample");
  const FieldReader r(map, root);
  // has() keeps apart the two cases that the reads with defaults treat as one.
  EXPECT_TRUE(r.has("present"));
  EXPECT_FALSE(r.has("missing"));
}

TEST(FieldReaderTest, NumbersFollowTheirKind) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> integer;  // absent: the integer read fails
    std::optional<std::int64_t> number;   // absent: the number read fails
  };
  // integer takes JSON integers alone, so even 5.0 fails. number also takes reals and cuts them
  // toward zero: 5.9 gives 5, -2.9 gives -2 and -0.5 gives 0. 1e300 lies far beyond the 64-bit
  // range and is held at the maximum, as a plain cast of it would be undefined. Text and booleans
  // are refused by both.
  const Case cases[] = {
      {"5", 5, 5},
      {"5.0", std::nullopt, 5},
      {"5.9", std::nullopt, 5},
      {"-2.9", std::nullopt, -2},
      {"-0.5", std::nullopt, 0},
      {"-7", -7, -7},
      {"1e300", std::nullopt, std::numeric_limits<std::int64_t>::max()},
      {"\"5\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Value map = Value::object();
    map["v"] = parse(c.json);
    const ValuePath root("sample");
    const FieldReader r(map, root);
    if (c.integer) {
      EXPECT_EQ(r.integer("v"), *c.integer);
    } else {
      EXPECT_THROW(r.integer("v"), RecordDecodeError);
    }
    if (c.number) {
      EXPECT_EQ(r.number("v"), *c.number);
    } else {
      EXPECT_THROW(r.number("v"), RecordDecodeError);
    }
  }
}

TEST(FieldReaderTest, NonFiniteRealIsAnUnsupportedValue) {
  for (double real : {std::nan(""), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()}) {
    Value map = Value::object();
    // JSON has no spelling for NaN or infinity, so the real is put into the map directly instead
    // of through parse.
    map["n"] = real;
    const ValuePath root("run");
    const FieldReader r(map, root);
    EXPECT_THAT([&] { r.number("n"); }, test::ThrowsCode<RecordUnsupportedValueError>(
                                            ::testing::_, "non-finite number at run.n"));
    // positiveInteger gives nullopt for text and for numbers out of its range, yet a non-finite
    // real still throws.
    EXPECT_THROW(r.positiveInteger("n"), RecordUnsupportedValueError);
    // An integer field rejects any real by kind.
    EXPECT_THROW(r.integer("n"), RecordDecodeError);
  }
}

TEST(FieldReaderTest, WrongKindsFailWithTheirPlace) {
  const Value map = parse(
      R"({"title":3,"done":"yes","labels":"a","leaves":[{"name":"a"},"x",{"name":4}],
          "colour":"purple","colourKind":5})");
  const ValuePath root("ticket");
  const FieldReader r(map, root);
  EXPECT_THAT([&] { r.text("title"); }, failsForType("expected text at ticket.title"));
  EXPECT_THAT([&] { r.flag("done"); }, failsForType("expected flag at ticket.done"));
  EXPECT_THAT([&] { r.textList("labels"); }, failsForType("expected list at ticket.labels"));
  // Elements that are not maps are skipped, but they still count for the index: "x" is element 1,
  // and the record with the bad name is reported as element 2.
  EXPECT_THAT([&] { r.recordList<SampleLeaf>("leaves"); },
              failsForType("expected text at ticket.leaves[2].name"));
  // strictEnum can fail in two ways: text that names no enumerator, and a value that is not text
  // at all.
  EXPECT_THAT([&] { r.strictEnum("colour", SampleColour::red); },
              failsForType("expected a SampleColour name at ticket.colour"));
  EXPECT_THAT([&] { r.strictEnum("colourKind", SampleColour::red); },
              failsForType("expected text at ticket.colourKind"));
  EXPECT_THAT([&] { SampleLeaf::fromMap(parse("[1]")); }, failsForType("expected map at leaf"));
}

TEST(FieldReaderTest, RequiredFieldsFailWhenMissingOrNull) {
  const Value map = parse(R"({"id":"lane-1","count":3,"gone":null})");
  const ValuePath root("lane");
  const FieldReader r(map, root);
  EXPECT_EQ(r.requiredText("id"), "lane-1");
  EXPECT_EQ(r.requiredInteger("count"), 3);
  // A null fails with the same sentence as a missing key, so the message alone does not tell the
  // two apart.
  EXPECT_THAT([&] { r.requiredText("gone"); }, failsForType("expected text at lane.gone"));
  EXPECT_THAT([&] { r.requiredText("missing"); }, failsForType("expected text at lane.missing"));
  EXPECT_THAT([&] { r.requiredInteger("id"); }, failsForType("expected integer at lane.id"));
  EXPECT_THAT([&] { r.requiredInteger("gone"); }, failsForType("expected integer at lane.gone"));
}

TEST(FieldReaderTest, WrongKindsThatDoNotFail) {
  const Value map =
      parse(R"({"nested":"text","free":[1],"colour":"Red","lenient":4,"yes":"true","dim":"3"})");
  const ValuePath root("sample");
  const FieldReader r(map, root);
  // These reads treat a wrong kind as if the field were absent. Enum names must match in case, so
  // "Red" falls back to blue, and trueTest wants the boolean, not the text "true". The text "3" is
  // not converted to a number.
  EXPECT_EQ(r.nested<SampleLeaf>("nested"), nullptr);
  EXPECT_TRUE(r.freeMap("free")->empty());
  EXPECT_EQ(r.optionalMap("free"), nullptr);
  EXPECT_EQ(r.enumByName("colour", SampleColour::blue), SampleColour::blue);
  EXPECT_EQ(r.optionalEnum<SampleColour>("colour"), std::nullopt);
  EXPECT_EQ(r.lenientText("lenient", "dflt"), "dflt");
  EXPECT_FALSE(r.trueTest("yes"));
  EXPECT_EQ(r.positiveInteger("dim"), std::nullopt);
}

TEST(FieldReaderTest, ListsDropElementsOfOtherKinds) {
  const Value map = parse(
      R"({"texts":["a",1,null,"b"],"leaves":[{"name":"x","size":2},"t",3],
          "tolerant":[{"name":"ok"},{"name":5},"t"]})");
  const ValuePath root("sample");
  const FieldReader r(map, root);
  EXPECT_EQ(r.textList("texts"), (std::vector<std::string>{"a", "b"}));
  // "t" and 3 are dropped because they are not maps. A map whose fields have the wrong kind would
  // make this read throw, as the ticket test above shows.
  const auto leaves = r.recordList<SampleLeaf>("leaves");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].name, "x");
  EXPECT_EQ(leaves[0].size, 2);
  // The tolerant form also drops a map that does not decode: {"name":5} disappears here and leaves
  // "ok" as the one record.
  const auto tolerant = r.tolerantRecordList<SampleLeaf>("tolerant");
  ASSERT_EQ(tolerant.size(), 1u);
  EXPECT_EQ(tolerant[0].name, "ok");
}

TEST(FieldReaderTest, FallbackKeysTakeTheFirstNonNull) {
  const Value map = parse(R"({"status":null,"legacyStatus":"blue","other":"red"})");
  const ValuePath root("policy");
  const FieldReader r(map, root);
  // The null status is passed over and the search ends at "blue", before it gets to "red".
  EXPECT_EQ(r.text({"status", "legacyStatus", "other"}), "blue");
  EXPECT_EQ(r.enumByName({"status", "legacyStatus"}, SampleColour::red), SampleColour::blue);
  const Value bad = parse(R"({"version":null,"consentVersion":1})");
  const FieldReader rb(bad, root);
  EXPECT_THAT(
      [&] {
        // The message names the key that supplied the value, not the first key of the list:
        // version is null, so the 1 under consentVersion is what fails.
        rb.text({"version", "consentVersion"});
      },
      failsForType("expected text at policy.consentVersion"));
}

TEST(FieldReaderTest, LenientIntegersCutTowardZero) {
  const Value map = parse(R"({"a":0,"b":0.9,"c":1.9,"d":-3,"e":"7"})");
  const ValuePath root("attachment");
  const FieldReader r(map, root);
  EXPECT_EQ(r.positiveInteger("a"), std::nullopt);
  EXPECT_EQ(r.nonNegativeInteger("a"), 0);
  // The fraction is cut before the range is tested: 0.9 becomes 0, which is not positive but is
  // non-negative, and 1.9 becomes 1.
  EXPECT_EQ(r.positiveInteger("b"), std::nullopt);
  EXPECT_EQ(r.nonNegativeInteger("b"), 0);
  EXPECT_EQ(r.positiveInteger("c"), 1);
  EXPECT_EQ(r.nonNegativeInteger("d"), std::nullopt);
  EXPECT_EQ(r.nonNegativeInteger("e"), std::nullopt);
}

TEST(FieldWriterTest, WritesKeysInCallOrderWithNullsOrOmissions) {
  const auto leaf = std::make_shared<const SampleLeaf>(SampleLeaf{.name = "n", .size = 1});
  const std::shared_ptr<const SampleLeaf> none;
  const Value map = FieldWriter()
                        .text("z", "last-first")
                        .optionalText("absentNull", std::nullopt)
                        .textIfPresent("absentLeftOut", std::nullopt)
                        .integer("i", 3)
                        .flag("f", true)
                        .textList("l", {"a"})
                        .recordList("r", std::vector<SampleLeaf>{*leaf})
                        .nested("n", leaf)
                        .nested("nn", none)
                        .nestedIfPresent("nnOut", none)
                        .enumName("c", SampleColour::greenBlue)
                        .optionalEnumName<SampleColour>("co", std::nullopt)
                        .take();
  // Keys follow the calls, hence "z" in front. An absent value is written as null by optionalText,
  // nested and optionalEnumName, while textIfPresent and nestedIfPresent write no key at all.
  EXPECT_EQ(toJson(map), R"({"z":"last-first","absentNull":null,"i":3,"f":true,"l":["a"],)"
                         R"("r":[{"name":"n","size":1}],"n":{"name":"n","size":1},"nn":null,)"
                         R"("c":"greenBlue","co":null})");
}

TEST(EnumNamesTest, NamesDebugTextsAndLookups) {
  EXPECT_EQ(enumName(SampleColour::greenBlue), "greenBlue");
  EXPECT_EQ(enumDebugText(SampleColour::blue), "SampleColour.blue");
  EXPECT_EQ(enumFromName<SampleColour>("greenBlue"), SampleColour::greenBlue);
  // The lookup is exact: a different case or a leading space finds nothing.
  EXPECT_EQ(enumFromName<SampleColour>("GreenBlue"), std::nullopt);
  EXPECT_EQ(enumFromName<SampleColour>(" red"), std::nullopt);
  EXPECT_EQ(enumValues<SampleColour>().size(), 3u);
}

}  // namespace
}  // namespace trevix
