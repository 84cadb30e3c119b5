/*
 * Checks the two jobs of the value codec: sort keys, whose byte order must equal the order of the
 * values, and encodings that must give back each value exactly. Sort keys are tested by comparing
 * neighbours in an ascending list, encodings by a round trip. Stored documents and unsent writes
 * have separate encodings, since only the latter may hold sentinels such as a server timestamp.
 */
#include "backend/embedded/shared/value_codec.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value.h"
#include "backend/api/document_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trevix {
namespace value_codec_test {

BackendValue map(std::initializer_list<std::pair<const std::string, BackendValue>> entries) {
  return BackendValue(BackendValue::Map(entries));
}

// The kinds sort as null, booleans, numbers, times, text, bytes, references, geo points, lists and
// maps, and integers and reals share one number line with NaN first. Hard cases are 2^53 + 1,
// which rounds to 2^53 as a double, and "a" with a trailing NUL, which belongs between "a" and
// "ab". Lists and maps compare entry by entry, a prefix first: {a:1}, {a:1, b:0}, {a:2}, {b:0}.
TEST(ValueCodecTest, SortKeysFollowTheBackendOrderOfKinds) {
  const Instant t = Instant::fromMicrosecondsSinceEpoch(1'700'000'000'000'001);
  // Each value sorts strictly before the next.
  const std::vector<BackendValue> ascending = {
      BackendValue(),
      BackendValue(false),
      BackendValue(true),
      BackendValue(std::nan("")),
      BackendValue(-std::numeric_limits<double>::infinity()),
      BackendValue(std::numeric_limits<std::int64_t>::min()),
      BackendValue(-1.5),
      BackendValue(-1),
      BackendValue(0),
      BackendValue(0.5),
      BackendValue(1),
      BackendValue(std::int64_t{9'007'199'254'740'992}),  // 2^53
      BackendValue(std::int64_t{9'007'199'254'740'993}),  // shares its double with 2^53
      BackendValue(std::numeric_limits<std::int64_t>::max()),
      BackendValue(std::numeric_limits<double>::infinity()),
      BackendValue(t - Duration(1)),
      BackendValue(t),
      BackendValue(""),
      BackendValue("a"),
      BackendValue(std::string("a\0", 2)),
      BackendValue("ab"),
      BackendValue("b"),
      BackendValue("\xC3\xA9"),  // é: bytes order
      BackendValue(Bytes{""}),
      BackendValue(Bytes{"\x01"}),
      BackendValue(DocumentReference("a/b")),
      BackendValue(DocumentReference("a/b/c/d")),
      BackendValue(DocumentReference("a/ba")),
      BackendValue(GeoPoint{-10, 5}),
      BackendValue(GeoPoint{1, 0}),
      BackendValue(BackendValue::List{}),
      BackendValue(BackendValue::List{1}),
      BackendValue(BackendValue::List{1, 2}),
      BackendValue(BackendValue::List{2}),
      map({}),
      map({{"a", 1}}),
      map({{"a", 1}, {"b", 0}}),
      map({{"a", 2}}),
      map({{"b", 0}}),
  };
  // Comparing neighbours is enough because a strict order carries over from pair to pair. Writing
  // i + 1 on the left avoids the wrap-around that size() - 1 has for an empty list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(value_codec::sortKey(ascending[i]), value_codec::sortKey(ascending[i + 1]))
        << "at " << i;
  }
}

TEST(ValueCodecTest, AListsKeyFromItsElementsKeysIsItsOwn) {
  const std::vector<BackendValue::List> lists = {
      {},
      {BackendValue(1), BackendValue("a\0b"), BackendValue()},
      {BackendValue(BackendValue::List{BackendValue(2.5)}),
       BackendValue(BackendValue::Map{{"x", BackendValue(1)}, {"y", BackendValue::List{}}})},
  };
  // A key joined from the elements' keys, in list order, must equal the key of the whole list byte
  // for byte, or keys made in the two ways could not be compared. The empty list and nested
  // containers are covered too.
  for (const BackendValue::List& list : lists) {
    std::vector<std::string> keys;
    for (const BackendValue& element : list) keys.push_back(value_codec::sortKey(element));
    EXPECT_EQ(value_codec::listSortKey(keys), value_codec::sortKey(BackendValue(list)));
  }
}

// 5 and 5.0 get the same key, as do 0.0 and -0.0, so they rank as equal in an ordering. The key
// therefore loses the kind, and a value cannot be restored from it.
TEST(ValueCodecTest, NumbersCompareAcrossKindsButStayDistinctKinds) {
  EXPECT_EQ(value_codec::sortKey(BackendValue(5)), value_codec::sortKey(BackendValue(5.0)));
  EXPECT_EQ(value_codec::sortKey(BackendValue(0.0)), value_codec::sortKey(BackendValue(-0.0)));
  EXPECT_NE(BackendValue(5), BackendValue(5.0));
  EXPECT_EQ(BackendValue(5).kind(), BackendValue::Kind::Integer);
  EXPECT_EQ(BackendValue(5.0).kind(), BackendValue::Kind::Real);
}

TEST(ValueCodecTest, StoredEncodingKeepsEveryKindExact) {
  // The entries sit at the edges of their kinds: both integer limits, an integer that a double
  // cannot hold, a time before the epoch and an empty map key. The text is given its length, 4 + 1
  // + 4 = 9, because a plain literal would end at the NUL.
  const DocumentData data = {
      {"null", BackendValue()},
      {"bool", true},
      {"int", std::numeric_limits<std::int64_t>::max()},
      {"intMin", std::numeric_limits<std::int64_t>::min()},
      {"near", std::int64_t{9'007'199'254'740'993}},
      {"real", 5.0},
      {"negative", -0.25},
      {"text", std::string("with\0null", 9)},
      {"bytes", Bytes{std::string("\x00\xFF\x01", 3)}},
      {"time", Instant::fromMicrosecondsSinceEpoch(-1)},
      {"geo", GeoPoint{51.5, -0.12}},
      {"ref", DocumentReference("ostrel/v2/accounts/u1")},
      {"list", BackendValue::List{1, "two", BackendValue::List{}}},
      {"map", map({{"", 1}, {"nested", map({{"deep", false}})}})},
  };
  const DocumentData decoded = value_codec::decodeStored(value_codec::encodeStored(data));
  EXPECT_EQ(decoded, data);
  // 5.0 has to come back as a real, although an integer 5 would sort the same.
  EXPECT_EQ(decoded.at("real").kind(), BackendValue::Kind::Real);
  EXPECT_EQ(decoded.at("near").asInteger(), 9'007'199'254'740'993);

  // NaN is not equal to itself, so it would make the comparison of whole documents above fail and
  // needs a check of its own.
  const DocumentData withNaN = {{"nan", std::nan("")}};
  EXPECT_TRUE(
      std::isnan(value_codec::decodeStored(value_codec::encodeStored(withNaN)).at("nan").asReal()));
  EXPECT_THROW(value_codec::decodeStored("\x90\x05"), BackendError);
  // A sentinel stands for a value that is yet to be filled in, so a document that still holds one
  // is refused when it is encoded, not later when it is read.
  EXPECT_THROW(value_codec::encodeStored({{"x", BackendValue::serverTimestamp()}}), BackendError);
}

// Writes kept until they are sent hold the sentinels; only their own decoder reads them back, and
// a document never holds one.
TEST(ValueCodecTest, WriteEncodingKeepsTheSentinels) {
  const BackendValue write = map({{"at", BackendValue::serverTimestamp()},
                                  {"gone", BackendValue::deleteField()},
                                  {"list", BackendValue::List{1.0, "x", map({{"n", 2}})}}});
  const std::string bytes = value_codec::encodeWriteValue(write);
  EXPECT_EQ(value_codec::decodeWriteValue(bytes), write);
  // Reals keep their kind inside a list as well: 1.0 must not turn into the integer 1.
  EXPECT_EQ(value_codec::decodeWriteValue(bytes).asMap().at("list").asList()[0].kind(),
            BackendValue::Kind::Real);
  // The two encodings are not interchangeable: the stored decoder rejects bytes that hold
  // sentinels.
  EXPECT_THROW(value_codec::decodeStored(bytes), BackendError);
  // The decoder has to use up its input exactly, so one byte too many is an error, and so is one
  // byte too few.
  EXPECT_THROW(value_codec::decodeWriteValue(bytes + "x"), BackendError);
  EXPECT_THROW(value_codec::decodeWriteValue(bytes.substr(0, bytes.size() - 1)), BackendError);
}

}  // namespace value_codec_test
}  // namespace trevix
