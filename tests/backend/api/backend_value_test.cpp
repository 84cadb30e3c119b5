#include "backend/api/backend_value.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_reference.h"
#include "backend/api/field_path.h"
#include "backend/embedded/shared/value_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace trevix {
namespace {

BackendValue map(std::initializer_list<std::pair<const std::string, BackendValue>> entries) {
  return BackendValue(BackendValue::Map(entries));
}

TEST(BackendValueTest, SortKeysFollowTheBackendOrderOfKinds) {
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
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(value_codec::sortKey(ascending[i]), value_codec::sortKey(ascending[i + 1]))
        << "at " << i;
  }
}

TEST(BackendValueTest, NumbersCompareAcrossKindsButStayDistinctKinds) {
  EXPECT_EQ(value_codec::sortKey(BackendValue(5)), value_codec::sortKey(BackendValue(5.0)));
  EXPECT_EQ(value_codec::sortKey(BackendValue(0.0)), value_codec::sortKey(BackendValue(-0.0)));
  EXPECT_NE(BackendValue(5), BackendValue(5.0));
  EXPECT_EQ(BackendValue(5).kind(), BackendValue::Kind::Integer);
  EXPECT_EQ(BackendValue(5.0).kind(), BackendValue::Kind::Real);
}

TEST(BackendValueTest, StoredEncodingKeepsEveryKindExact) {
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
  EXPECT_EQ(decoded.at("real").kind(), BackendValue::Kind::Real);
  EXPECT_EQ(decoded.at("near").asInteger(), 9'007'199'254'740'993);

  const DocumentData withNaN = {{"nan", std::nan("")}};
  EXPECT_TRUE(
      std::isnan(value_codec::decodeStored(value_codec::encodeStored(withNaN)).at("nan").asReal()));
  EXPECT_THROW(value_codec::decodeStored("\x90\x05"), BackendError);
  EXPECT_THROW(value_codec::encodeStored({{"x", BackendValue::serverTimestamp()}}), BackendError);
}

TEST(BackendValueTest, NullAndAbsentStayDistinct) {
  const DocumentData data = {{"a", BackendValue()}, {"m", map({{"b", 1}})}};
  ASSERT_TRUE(fieldOf(data, FieldPath::fromDotted("a")).has_value());
  EXPECT_TRUE(fieldOf(data, FieldPath::fromDotted("a"))->isNull());
  EXPECT_FALSE(fieldOf(data, FieldPath::fromDotted("b")).has_value());
  EXPECT_EQ(fieldOf(data, FieldPath::fromDotted("m.b")), BackendValue(1));
  EXPECT_FALSE(fieldOf(data, FieldPath::fromDotted("a.b")).has_value());
}

TEST(BackendValueTest, ConvertsToAndFromValue) {
  const DocumentData data = {
      {"at", Instant::fromMicrosecondsSinceEpoch(1'700'000'000'123'456)},
      {"bytes", Bytes{"hi"}},
      {"n", 3},
      {"pending", BackendValue::serverTimestamp()},
      {"ref", DocumentReference("a/b")},
  };
  const Value value = toValue(data);
  EXPECT_EQ(value["at"], "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(value["bytes"], "aGk=");
  EXPECT_TRUE(value["n"].is_number_integer());
  EXPECT_TRUE(value["pending"].is_null());
  EXPECT_EQ(value["ref"], "a/b");

  const DocumentData back =
      documentDataFromValue(parseJson(R"({"a":5,"b":5.0,"c":[null,"x"],"d":{"e":true}})"));
  EXPECT_EQ(back.at("a"), BackendValue(5));
  EXPECT_EQ(back.at("b"), BackendValue(5.0));
  EXPECT_EQ(back.at("c"), BackendValue(BackendValue::List{BackendValue(), "x"}));
  EXPECT_EQ(back.at("d"), map({{"e", true}}));
  EXPECT_THROW(fromValue(parseJson("18446744073709551615")), BackendError);
  EXPECT_THROW(documentDataFromValue(parseJson("[1]")), BackendError);
}

TEST(BackendPathTest, ReferencesKnowTheirParentsAndIds) {
  const DocumentReference document("ostrel/v2/organizations/o1");
  EXPECT_EQ(document.id(), "o1");
  EXPECT_EQ(document.parent().path(), "ostrel/v2/organizations");
  EXPECT_EQ(document.parent().id(), "organizations");
  EXPECT_EQ(document.parent().parent()->path(), "ostrel/v2");
  EXPECT_FALSE(CollectionReference("ostrel").parent().has_value());
  EXPECT_EQ(document.collection("projects").document("p1").path(),
            "ostrel/v2/organizations/o1/projects/p1");

  for (const char* bad : {"", "a", "a//b", "/a/b", "a/b/"}) {
    EXPECT_THROW(DocumentReference{bad}, BackendError) << bad;
  }
  try {
    CollectionReference("a/b");
    FAIL();
  } catch (const BackendError& error) {
    EXPECT_EQ(error.code(), "invalid-argument");
  }
}

TEST(BackendPathTest, GeneratedIdsAreTwentyAlphanumericCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = backend_path::generateDocumentId();
    ASSERT_EQ(id.size(), 20u);
    for (const char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace trevix
