/*
 * Pins down the rules of the realtime tree with plain values alone; no server is started. Storing
 * and reading form a pair: normalize turns lists into maps keyed by index and drops whatever
 * counts as absent, and present turns dense index maps back into lists. Around that pair stand the
 * path rules, the order of keys and values, and the query builders, which refuse contradictions
 * when called. The snapshot test then sees list reading and key order again through the type that
 * callers use.
 */
#include "backend/api/realtime_value.h"

#include "backend/api/backend_error.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/api/realtime_snapshot.h"
#include "support/error_matchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

namespace trevix {
namespace {

using test::ThrowsCode;
using Map = BackendValue::Map;
using List = BackendValue::List;

TEST(RealtimePathTest, KeysRejectTheReservedCharacters) {
  // The empty key is refused like the reserved characters, which is also why "a//b" and "/a" fail
  // below: the first has an empty key in the middle, the second an empty one at the start.
  for (const char* key : {"a.b", "a#b", "a$b", "a[b", "a]b", "a/b", ""}) {
    EXPECT_FALSE(realtime_path::isValidKey(key)) << key;
    EXPECT_THAT([key] { realtime_path::checkKey(key); }, ThrowsCode("invalid-argument")) << key;
  }
  // Text outside ASCII, spaces and a leading minus are legal, and so is "0", although reading may
  // later take such a key for a list index.
  for (const char* key : {"a", "-Nx_1", "ticket-1", "é 😀", "0"}) {
    EXPECT_TRUE(realtime_path::isValidKey(key)) << key;
  }
  EXPECT_THAT([] { RealtimeReference("a//b"); }, ThrowsCode("invalid-argument"));
  EXPECT_THAT([] { RealtimeReference("/a"); }, ThrowsCode("invalid-argument"));
  // A dot is refused in ordinary keys, while ".info/connected" is accepted in the next test. The
  // exception covers that path and does not open up whatever else lies under ".info".
  EXPECT_THAT([] { RealtimeReference(".info/other"); }, ThrowsCode("invalid-argument"));
}

TEST(RealtimePathTest, ReferencesNavigate) {
  const RealtimeReference entries("ostrel/v2/conversation_feed/o/p/c/entries");
  EXPECT_EQ(entries.key(), "entries");
  EXPECT_EQ(entries.parent()->path(), "ostrel/v2/conversation_feed/o/p/c");
  // child takes a whole relative path, here two keys at once, and not just a single key.
  EXPECT_EQ(entries.child("e1/sortKey").path(), entries.path() + "/e1/sortKey");
  EXPECT_TRUE(RealtimeReference().isRoot());
  EXPECT_FALSE(RealtimeReference().key());
  // The parent of a top-level reference is the root, which has an empty path and no key.
  EXPECT_EQ(RealtimeReference("a").parent()->path(), "");
  EXPECT_TRUE(RealtimeReference(".info/connected").isConnectionState());
}

TEST(RealtimeValueTest, ListsAreStoredAsIndexKeysAndReadBackWhileDense) {
  const BackendValue written = Map{{"items", List{"a", "b", "c"}}};
  const BackendValue stored = realtime_value::normalize(written);
  EXPECT_EQ(stored, BackendValue(Map{{"items", Map{{"0", "a"}, {"1", "b"}, {"2", "c"}}}}));
  EXPECT_EQ(realtime_value::present(stored), written);

  // Ten or more elements: keys "10" and "2" must not confuse the reading.
  List many;
  // The keys run from "0" to "11". In text order "10" and "11" come before "2", so a reader that
  // walked the map that way would return 0, 1, 10, 11, 2 and so on.
  for (int i = 0; i < 12; ++i) many.push_back(i);
  EXPECT_EQ(realtime_value::present(realtime_value::normalize(many)), BackendValue(many));

  // A null element leaves a gap: the rest reads as a map of its indexes.
  EXPECT_EQ(realtime_value::present(realtime_value::normalize(List{"a", nullptr, "c"})),
            BackendValue(Map{{"0", "a"}, {"2", "c"}}));
  // Empty lists and maps, and maps of nulls, are absent.
  EXPECT_TRUE(realtime_value::normalize(List{}).isNull());
  EXPECT_EQ(realtime_value::normalize(Map{{"a", Map{}}, {"b", nullptr}, {"c", 1}}),
            BackendValue(Map{{"c", 1}}));
  // Keys that only look like indexes keep a map a map.
  EXPECT_EQ(realtime_value::present(Map{{"1", "x"}}), BackendValue(Map{{"1", "x"}}));
  // "01" is not how the index 1 is spelled, so "0" and "01" are no dense run from zero and the map
  // stays a map.
  EXPECT_EQ(realtime_value::present(Map{{"0", "x"}, {"01", "y"}}),
            BackendValue(Map{{"0", "x"}, {"01", "y"}}));
}

TEST(RealtimeValueTest, ServerTimestampsAndRefusedValues) {
  const BackendValue stored =
      realtime_value::normalize(Map{{"at", realtime_value::serverTimestamp()}, {"n", 1}});
  // The time is handed in by the caller, so the placeholder becomes exactly 1234 and the ordinary
  // field beside it is left alone.
  EXPECT_EQ(realtime_value::resolveServerValues(stored, 1234),
            BackendValue(Map{{"at", 1234}, {"n", 1}}));
  // The general BackendValue timestamp normalizes to a placeholder that resolves in the same way,
  // here as the whole value and not as a field.
  EXPECT_EQ(realtime_value::resolveServerValues(
                realtime_value::normalize(BackendValue::serverTimestamp()), 7),
            BackendValue(7));

  // One value for each ground of refusal: an unsupported ".sv" operation, a reserved character in
  // a key at the top and one level down, kinds the tree cannot hold, and a number that is not
  // finite. The nested "$key" makes sure that the key check goes below the first map.
  const BackendValue refused[] = {
      Map{{".sv", "increment"}},
      Map{{"a.b", 1}},
      Map{{"x", Map{{"$key", 1}}}},
      Bytes{"x"},
      Instant::fromMillisecondsSinceEpoch(1),
      BackendValue::deleteField(),
      std::numeric_limits<double>::infinity(),
  };
  for (const auto& value : refused) {
    EXPECT_THAT([&value] { realtime_value::normalize(value); }, ThrowsCode("invalid-argument"));
  }
}

TEST(RealtimeValueTest, OrderingOfKeysAndValues) {
  // Whole numbers first, numerically; then text by UTF-16 code units.
  std::vector<std::string> keys = {"b", "10", "a", "2", "-1", "01", "\xEF\xBD\xA1", "😀"};
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return realtime_value::compareKeys(a, b) < 0;
  });
  // "01" is no canonical whole number, so it sorts as text, ahead of "a". The last two show why
  // code units matter: the emoji U+1F600 begins with the unit D83D, below FF61, while in UTF-8 its
  // first byte F0 lies above EF, so comparing bytes would swap them.
  EXPECT_EQ(keys, (std::vector<std::string>{"-1", "2", "10", "01", "a", "b", "😀", "\xEF\xBD\xA1"}));

  // A ladder from lowest to highest: null, false, true, numbers, texts, maps. Comparing each
  // neighbouring pair in both directions also checks that swapping the arguments flips the sign.
  const BackendValue ascending[] = {nullptr, false, true, -1.5, 2,
                                    2.5,     "",    "a",  "b",  Map{{"x", 1}}};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(realtime_value::compareOrderValues(ascending[i], ascending[i + 1]), 0) << i;
    EXPECT_GT(realtime_value::compareOrderValues(ascending[i + 1], ascending[i]), 0) << i;
  }
  // An integer and a double of equal value tie, so the kind of number plays no part in the order.
  EXPECT_EQ(realtime_value::compareOrderValues(5, 5.0), 0);
}

TEST(RealtimeQueryTest, BuildersRefuseContradictions) {
  const RealtimeQuery entries(RealtimeReference("feed/entries"));
  // Closures put off each builder call until the matcher runs it; called here directly, the first
  // one would throw out of the test body.
  const std::function<void()> refused[] = {
      [&] { entries.orderByChild("a").orderByChild("b"); },
      [&] { entries.limitToLast(0); },
      [&] { entries.limitToLast(1).limitToLast(2); },
      [&] { entries.startAt(1); },  // by key: text only
      [&] { entries.startAt("a", std::string("k")); },
      [&] { entries.orderByChild("a").startAt(Map{}); },
      [&] { entries.orderByChild("a").equalTo(1).startAt(1); },
      [&] { entries.orderByChild("a").startAt(1).equalTo(1); },
      [&] { entries.orderByChild("a").endBefore(1, std::string("bad/key")); },
      [&] { RealtimeQuery(RealtimeReference(".info/connected")).limitToLast(1); },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_THAT(refused[i], ThrowsCode("invalid-argument")) << i;
  }
  // Each builder returns a new query and leaves its source as it was, so `entries` is still
  // unconstrained after this chain.
  const auto query =
      entries.orderByChild("sortKey").endBefore("s5", std::string("e5")).limitToLast(21);
  EXPECT_TRUE(query.isConstrained());
  EXPECT_FALSE(entries.isConstrained());
  EXPECT_EQ(query.endBeforeBound()->key, "e5");
}

TEST(RealtimeSnapshotTest, ChildrenFollowTheGivenOrderAndValuesReadAsLists) {
  const RealtimeSnapshot snapshot(RealtimeReference("a"),
                                  Map{{"x", Map{{"0", "p"}, {"1", "q"}}}, {"y", 2}}, {"y", "x"});
  const auto children = snapshot.children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].key(), "y");
  EXPECT_EQ(children[1].value(), BackendValue(List{"p", "q"}));
  // A path reaches into a stored list by its index, although the same child reads as a list when
  // taken whole.
  EXPECT_EQ(snapshot.child("x/1").value(), BackendValue("q"));
  EXPECT_FALSE(snapshot.child("z").exists());
  // With no order given, the children come in key order: the whole number "3" first, then the
  // texts.
  EXPECT_EQ(RealtimeSnapshot(RealtimeReference("a"), Map{{"b", 1}, {"a", 1}, {"3", 1}}).childKeys(),
            (std::vector<std::string>{"3", "a", "b"}));
}

}  // namespace
}  // namespace trevix
