/*
 * Checks the values that documents are made of and the paths that name documents. Values are
 * looked up by field path, converted to and from Value, measured for depth, and copied, changed
 * and moved to see what copies share. Very deep values are built and dropped as well, where the
 * check is simply that destruction returns. The path tests go from documents to collections and
 * back, and refuse malformed paths.
 */
#include "backend/api/backend_value.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/deep_values.h"
#include "backend/api/document_reference.h"
#include "backend/api/field_path.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <utility>

namespace trevix {
namespace {

using test::nestedMaps;

// Naming the entry type lets plain numbers, texts and nested maps in the braces convert to
// BackendValue.
BackendValue map(std::initializer_list<std::pair<const std::string, BackendValue>> entries) {
  return BackendValue(BackendValue::Map(entries));
}

TEST(BackendValueTest, NullAndAbsentStayDistinct) {
  const DocumentData data = {{"a", BackendValue()}, {"m", map({{"b", 1}})}};
  ASSERT_TRUE(fieldOf(data, FieldPath::fromDotted("a")).has_value());
  EXPECT_TRUE(fieldOf(data, FieldPath::fromDotted("a"))->isNull());
  EXPECT_FALSE(fieldOf(data, FieldPath::fromDotted("b")).has_value());
  EXPECT_EQ(fieldOf(data, FieldPath::fromDotted("m.b")), BackendValue(1));
  // "a" holds null, not a map, so a path leading through it finds nothing and doesn't throw.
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
  // The time keeps its microseconds, bytes become Base64 and a reference becomes its path. A
  // server timestamp that is still pending has no time yet and becomes null.
  const Value value = toValue(data);
  EXPECT_EQ(value["at"], "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(value["bytes"], "aGk=");
  EXPECT_TRUE(value["n"].is_number_integer());
  EXPECT_TRUE(value["pending"].is_null());
  EXPECT_EQ(value["ref"], "a/b");
  // Times stored from outside years 1 to 9999 are written at the nearest end.
  EXPECT_EQ(toValue(BackendValue(
                Instant::fromMicrosecondsSinceEpoch(std::numeric_limits<std::int64_t>::min()))),
            "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(toValue(BackendValue(
                Instant::fromMicrosecondsSinceEpoch(std::numeric_limits<std::int64_t>::max()))),
            "9999-12-31T23:59:59.999999Z");

  const DocumentData back =
      documentDataFromValue(parseJson(R"({"a":5,"b":5.0,"c":[null,"x"],"d":{"e":true}})"));
  EXPECT_EQ(back.at("a"), BackendValue(5));
  EXPECT_EQ(back.at("b"), BackendValue(5.0));
  EXPECT_EQ(back.at("c"), BackendValue(BackendValue::List{BackendValue(), "x"}));
  EXPECT_EQ(back.at("d"), map({{"e", true}}));
  // This is 2^64 - 1, above the largest signed 64-bit integer, so it is refused instead of
  // wrapping or losing digits. A document must be an object at its top, which is why a list is
  // refused too.
  EXPECT_THROW(fromValue(parseJson("18446744073709551615")), BackendError);
  EXPECT_THROW(documentDataFromValue(parseJson("[1]")), BackendError);
}

TEST(BackendValueTest, DepthIsMeasuredAndDeepValuesDropWithoutRecursion) {
  EXPECT_EQ(nestingDepth(BackendValue(1), 20), 0u);
  // Each list or map adds a level even when empty, so a list inside a list gives 2. The map of
  // fields that forms the document itself is not counted.
  EXPECT_EQ(nestingDepth(BackendValue(BackendValue::List{1, BackendValue::List{}}), 20), 2u);
  EXPECT_EQ(nestingDepth(DocumentData{{"a", 1}}, 20), 0u);
  EXPECT_EQ(nestingDepth(DocumentData{{"a", nestedMaps(3)}}, 20), 3u);
  // Counting stops one level past the limit, whatever the depth.
  EXPECT_EQ(nestingDepth(nestedMaps(5), 3), 4u);

  BackendValue deep = nestedMaps(100'000);
  // The count ends at 33, one above the limit, which is enough to tell that a value is too deep
  // without walking all 100,000 levels.
  EXPECT_EQ(nestingDepth(deep, 32), 33u);
  deep = BackendValue("replaced");  // the old value goes without recursion too
  EXPECT_EQ(deep, BackendValue("replaced"));
  BackendValue::List holder;
  // This one is destroyed as an element of a list when the test ends, a different way out from the
  // assignment above.
  holder.push_back(nestedMaps(100'000));
}

TEST(BackendValueTest, CopiesShareTheirListsAndMapsUntilOneIsChanged) {
  const BackendValue points(
      BackendValue::List{BackendValue(BackendValue::Map{{"x", 1}, {"y", 2}}),
                         BackendValue(BackendValue::Map{{"x", 3}, {"y", 4}})});
  BackendValue original(BackendValue::Map{{"points", points}, {"title", "Plan"}});
  BackendValue copy = original;
  EXPECT_EQ(&copy.asMap().at("points").asList(), &original.asMap().at("points").asList());
  EXPECT_EQ(copy, original);

  // A change reaches the copy alone, and equal contents stay equal apart.
  copy.asMap()["title"] = "Floor";
  EXPECT_EQ(std::as_const(original).asMap().at("title").asString(), "Plan");
  EXPECT_NE(copy, original);
  copy.asMap()["title"] = "Plan";
  EXPECT_EQ(copy, original);
  // Built from a separate list and map, so equality must rest on contents and not on shared
  // storage.
  BackendValue rebuilt(
      BackendValue::Map{{"points", BackendValue(points.asList())}, {"title", "Plan"}});
  EXPECT_EQ(rebuilt, original);

  // A moved-from value reads as an empty one of its kind.
  BackendValue moved = std::move(copy);
  EXPECT_TRUE(std::as_const(copy).asMap().empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved, original);

  // A deep value shared by two copies drops without recursion whichever goes last.
  BackendValue deep;
  // Each pass wraps the previous value in a list of one. Braces copy their element, but copies
  // share their contents, so the levels beneath are not copied again.
  for (int i = 0; i < 100'000; ++i) deep = BackendValue(BackendValue::List{std::move(deep)});
  auto shared = std::make_unique<BackendValue>(deep);
  // This releases only one of two owners. The levels themselves are freed when shared is reset.
  deep = BackendValue();
  shared.reset();
}

TEST(BackendPathTest, ReferencesKnowTheirParentsAndIds) {
  const DocumentReference document("ostrel/v2/organizations/o1");
  EXPECT_EQ(document.id(), "o1");
  EXPECT_EQ(document.parent().path(), "ostrel/v2/organizations");
  EXPECT_EQ(document.parent().id(), "organizations");
  // Levels alternate: a collection's parent is a document, and a document's parent a collection. A
  // collection at the root has none, so this result is optional.
  EXPECT_EQ(document.parent().parent()->path(), "ostrel/v2");
  EXPECT_FALSE(CollectionReference("ostrel").parent().has_value());
  EXPECT_EQ(document.collection("projects").document("p1").path(),
            "ostrel/v2/organizations/o1/projects/p1");

  // A document path needs an even number of segments, none of them empty. "a" has one; the others
  // are empty or have a slash too many.
  for (const char* bad : {"", "a", "a//b", "/a/b", "a/b/"}) {
    EXPECT_THROW(DocumentReference{bad}, BackendError) << bad;
  }
  // Two segments name a document, not a collection. The lambda delays the constructor until the
  // matcher can catch what it throws.
  EXPECT_THAT([] { CollectionReference("a/b"); },
              test::ThrowsCode<BackendError>("invalid-argument"));
}

TEST(BackendPathTest, GeneratedIdsAreTwentyAlphanumericCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = backend_path::generateDocumentId();
    ASSERT_EQ(id.size(), 20u);
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold.
    for (const char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace trevix
