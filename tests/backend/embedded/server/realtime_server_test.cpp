/*
 * Drives the realtime tree server directly: values are set or patched at slash-separated paths,
 * then read back as stored, as presented lists, or as the ordered keys of a query. Access rules
 * are checked against the caller passed with each operation, and the backend caller is used to
 * seed and inspect data apart from the account rules. Watches report later changes at their
 * location, and writes armed on a connection wait until it closes. The last two tests use a file
 * instead of memory, to show what a later server on the same file finds and which armed writes it
 * still has to run.
 */
#include "backend/embedded/server/embedded_realtime_server.h"

#include "backend/api/backend_error.h"
#include "backend/api/deep_values.h"
#include "backend/api/realtime_value.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::ThrowsCode;
using Map = BackendValue::Map;
using List = BackendValue::List;

// Each test starts with an empty tree in its own in-memory database, so paths can be reused
// between tests without clashing.
class RealtimeServerTest : public ::testing::Test {
 protected:
  // Returns the stored form, in which a missing location is null and a list need not come back as
  // a list; compare lists through readPresented.
  BackendValue read(std::string_view path) {
    return server->get(RealtimeReference(path), RealtimeCaller::backend()).stored;
  }
  BackendValue readPresented(std::string_view path) { return realtime_value::present(read(path)); }
  // Takes the keys from the view's order, because the value itself is a map and cannot show the
  // order the query asked for.
  std::vector<std::string> keysOf(const RealtimeQuery& query) {
    return server->get(query, RealtimeCaller::backend()).order;
  }

  // Precedes the server, which is built on it and takes its server timestamps from it.
  ManualClock clock;
  std::unique_ptr<EmbeddedRealtimeServer> server =
      std::make_unique<EmbeddedRealtimeServer>(":memory:", clock);
  const RealtimeCaller admin = RealtimeCaller::backend();
};

TEST_F(RealtimeServerTest, SetReplacesAndUpdatePatchesWithNullDeleting) {
  const RealtimeReference turn("ostrel/v2/conversation_runtime/o/p/c/turns/conversation");
  // All three fields matter to the patch that follows: "state" is left out and must survive, while
  // "fragment" and "sequence" are replaced. The null for "provider" deletes a key that does not
  // exist, which is no error.
  server->set(turn, Map{{"state", "thinking"}, {"fragment", "he"}, {"sequence", 1}}, admin);
  server->update(turn, {{"fragment", "hello"}, {"sequence", 2}, {"provider", nullptr}}, admin);
  EXPECT_EQ(read(turn.path()),
            BackendValue(Map{{"state", "thinking"}, {"fragment", "hello"}, {"sequence", 2}}));

  // Keys of an update are paths, so "nested/deep/leaf" creates the two maps above the leaf.
  server->update(turn, {{"fragment", nullptr}, {"nested/deep/leaf", true}}, admin);
  EXPECT_EQ(read(turn.path() + "/nested"), BackendValue(Map{{"deep", Map{{"leaf", true}}}}));
  EXPECT_FALSE(read(turn.path()).asMap().count("fragment"));

  // A scalar becomes a map when a child is written below it, and a set replaces a map whole.
  server->set(turn.child("state"), "x", admin);
  server->update(turn, {{"state/inner", 1}}, admin);
  EXPECT_EQ(read(turn.path() + "/state"), BackendValue(Map{{"inner", 1}}));
  server->set(turn, 5, admin);
  EXPECT_EQ(read(turn.path()), BackendValue(5));
  // Reading below a scalar yields null, not an error; the children went when 5 replaced the map.
  EXPECT_TRUE(read(turn.path() + "/nested").isNull());

  // Deleting the last child leaves no empty parent behind.
  server->set(turn, Map{{"only", 1}}, admin);
  server->update(turn, {{"only", nullptr}}, admin);
  EXPECT_TRUE(read(turn.path()).isNull());
  // Pruning climbs the whole path: with the turn gone, each ancestor left empty goes too, up to
  // the one read here.
  EXPECT_TRUE(read("ostrel/v2/conversation_runtime").isNull());
}

TEST_F(RealtimeServerTest, ListsPatchedByIndexStayListsWhileDense) {
  const RealtimeReference turn("runtime/turn");
  // Three elements, so that one can be appended at index 3 and a middle one removed later.
  const List three = {Map{{"id", "m1"}}, Map{{"id", "m2"}}, Map{{"id", "m3"}}};
  server->set(turn, Map{{"assistantMessages", three}}, admin);
  EXPECT_EQ(readPresented("runtime/turn/assistantMessages"), BackendValue(three));

  // Appending by index and changing a field inside an element.
  server->update(
      turn, {{"assistantMessages/3", Map{{"id", "m4"}}}, {"assistantMessages/0/id", "m0"}}, admin);
  // Index 3 directly follows 0 to 2, so the indexes stay without gaps and the result is presented
  // as a list of four.
  EXPECT_EQ(readPresented("runtime/turn/assistantMessages"),
            BackendValue(
                List{Map{{"id", "m0"}}, Map{{"id", "m2"}}, Map{{"id", "m3"}}, Map{{"id", "m4"}}}));

  // Removing the trailing index keeps a list; removing a middle one leaves a map of indexes.
  server->update(turn, {{"assistantMessages/3", nullptr}}, admin);
  EXPECT_EQ(readPresented("runtime/turn/assistantMessages").asList().size(), 3u);
  server->update(turn, {{"assistantMessages/1", nullptr}}, admin);
  // With index 1 gone the remaining keys are 0 and 2. They keep their numbers; closing the gap
  // would silently move "m3" to another path.
  EXPECT_EQ(readPresented("runtime/turn/assistantMessages"),
            BackendValue(Map{{"0", Map{{"id", "m0"}}}, {"2", Map{{"id", "m3"}}}}));

  // An empty list is no value at all.
  server->set(turn.child("assistantMessages"), List{}, admin);
  EXPECT_TRUE(read("runtime/turn/assistantMessages").isNull());
}

TEST_F(RealtimeServerTest, UpdatesRefuseOverlappingAndInvalidPaths) {
  const RealtimeReference base("a");
  // One update may not write both a location and something inside it, since the result would
  // depend on which was applied first.
  EXPECT_THAT(
      [&] {
        server->update(base, {{"x", 1}, {"x/y", 2}}, admin);
      },
      ThrowsCode("invalid-argument"));
  // The same conflict two levels down and with an unrelated key in between, so comparing only
  // direct parents or neighbours as listed would not be enough.
  EXPECT_THAT(
      [&] {
        server->update(base, {{"x", 1}, {"w", 0}, {"x/y/z", 2}}, admin);
      },
      ThrowsCode("invalid-argument"));
  // The character rules cover update paths here and, below, keys inside a value being set. An
  // empty path is refused too, as it would name the base itself.
  EXPECT_THAT([&] { server->update(base, {{"x.y", 1}}, admin); }, ThrowsCode("invalid-argument"));
  EXPECT_THAT([&] { server->update(base, {{"", 1}}, admin); }, ThrowsCode("invalid-argument"));
  EXPECT_THAT([&] { server->set(base, Map{{"k#", 1}}, admin); }, ThrowsCode("invalid-argument"));
  EXPECT_THAT([&] { server->set(RealtimeReference(".info/connected"), true, admin); },
              ThrowsCode("invalid-argument"));
  // Nothing of a refused update was written.
  EXPECT_TRUE(read("a").isNull());
  // Siblings that share a prefix of characters are not nested.
  server->update(base, {{"x", 1}, {"x-y", 2}, {"xy", 3}}, admin);
  // Nesting is decided by whole segments: "x" is a prefix of "x-y" and "xy" as text, but only
  // "x/..." lies inside it.
  EXPECT_EQ(read("a"), BackendValue(Map{{"x", 1}, {"x-y", 2}, {"xy", 3}}));
}

TEST_F(RealtimeServerTest, DeepValuesAreRefusedBeforeAnythingTouchesThem) {
  const RealtimeReference location("shared/deep");
  // Thirty-two levels is the deepest value accepted. It stays in place as the witness that the
  // refused writes below change nothing.
  server->set(location, test::nestedMaps(32), admin);
  EXPECT_EQ(nestingDepth(read(location.path()), 40), 32u);
  // 33 is the first depth past the limit; 100'000 checks that the refusal comes before work that
  // recurses once per level and could exhaust the stack.
  for (const std::size_t depth : {std::size_t(33), std::size_t(100'000)}) {
    SCOPED_TRACE(depth);
    EXPECT_THAT([&] { server->set(location, test::nestedMaps(depth), admin); },
                ThrowsCode("invalid-argument"));
    RealtimeUpdates updates;
    updates.emplace("n", test::nestedMaps(depth));  // moved: a braced list would copy it
    EXPECT_THAT([&] { server->update(location, updates, admin); }, ThrowsCode("invalid-argument"));
  }
  EXPECT_EQ(nestingDepth(read(location.path()), 40), 32u);
}

TEST_F(RealtimeServerTest, ServerTimestampsComeFromTheClock) {
  // A value with uneven milliseconds shows that the stamp is not rounded to seconds.
  clock.setNow(Instant::fromMillisecondsSinceEpoch(1'800'000'123'456));
  server->set(RealtimeReference("presence/h1"),
              Map{{"online", true}, {"changedAtMillis", realtime_value::serverTimestamp()}}, admin);
  EXPECT_EQ(read("presence/h1/changedAtMillis"), BackendValue(std::int64_t{1'800'000'123'456}));
  clock.advance(std::chrono::milliseconds(5));
  // The timestamp marker works as a patched value as well as inside a set map, and each write
  // resolves it anew: five milliseconds later the stored number ends in 461 instead of 456.
  server->update(RealtimeReference("presence"),
                 {{"h1/changedAtMillis", BackendValue::serverTimestamp()}}, admin);
  EXPECT_EQ(read("presence/h1/changedAtMillis"), BackendValue(std::int64_t{1'800'000'123'461}));
}

TEST_F(RealtimeServerTest, QueriesOrderBoundAndLimit) {
  const RealtimeReference entries("feed/entries");
  // Sort keys with ties broken by key; one entry without a sort key, one with a number.
  server->set(entries,
              Map{{"e1", Map{{"sortKey", "s1"}}},
                  {"e2", Map{{"sortKey", "s2"}}},
                  {"e3b", Map{{"sortKey", "s3"}}},
                  {"e3a", Map{{"sortKey", "s3"}}},
                  {"e4", Map{{"sortKey", "s4"}}},
                  {"n", Map{{"sortKey", 7}}},
                  {"none", Map{{"body", "x"}}}},
              admin);
  // Reused as the base of the queries below; each constraint gives a new query and leaves this one
  // as it was.
  const RealtimeQuery bySort = RealtimeQuery(entries).orderByChild("sortKey");
  // A missing sort key comes first, then numbers, then strings. The two entries with "s3" fall
  // back to their own keys, so "e3a" precedes "e3b" although it was listed after it.
  EXPECT_EQ(keysOf(bySort),
            (std::vector<std::string>{"none", "n", "e1", "e2", "e3a", "e3b", "e4"}));
  // Takes the last three but keeps them in ascending order.
  EXPECT_EQ(keysOf(bySort.limitToLast(3)), (std::vector<std::string>{"e3a", "e3b", "e4"}));
  // An older page ends just before the cursor's sort key and key.
  EXPECT_EQ(keysOf(bySort.endBefore("s3", std::string("e3b")).limitToLast(2)),
            (std::vector<std::string>{"e2", "e3a"}));
  // Without a key the bound excludes every entry whose sort key is "s3", where the cursor above
  // still let "e3a" through. Paging by sort key alone would therefore skip ties.
  EXPECT_EQ(keysOf(bySort.endBefore("s3").limitToLast(2)), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(keysOf(bySort.startAt("s3")), (std::vector<std::string>{"e3a", "e3b", "e4"}));
  // The start is inclusive: "e3b" itself is returned, while "e3a", which has the same sort key but
  // an earlier key, is not.
  EXPECT_EQ(keysOf(bySort.startAt("s3", std::string("e3b"))),
            (std::vector<std::string>{"e3b", "e4"}));
  EXPECT_EQ(keysOf(bySort.equalTo("s3")), (std::vector<std::string>{"e3a", "e3b"}));
  EXPECT_EQ(keysOf(bySort.equalTo("s3", std::string("e3b"))), (std::vector<std::string>{"e3b"}));
  // Numbers compare by value, so 7.0 finds the entry stored with the integer 7.
  EXPECT_EQ(keysOf(bySort.equalTo(7.0)), (std::vector<std::string>{"n"}));
  // With no orderByChild the bound applies to the entries' own keys. "e3" need not exist: the
  // result starts at the first key not below it, "e3a".
  EXPECT_EQ(keysOf(RealtimeQuery(entries).startAt("e3")),
            (std::vector<std::string>{"e3a", "e3b", "e4", "n", "none"}));

  // A query's value holds only its children; an empty result is null.
  const auto view = server->get(bySort.limitToLast(1), admin);
  EXPECT_EQ(view.stored, BackendValue(Map{{"e4", Map{{"sortKey", "s4"}}}}));
  EXPECT_TRUE(server->get(bySort.equalTo("zz"), admin).stored.isNull());
  // Without constraints: the whole value, children in key order.
  EXPECT_EQ(keysOf(RealtimeQuery(RealtimeReference("feed/entries/e1"))),
            (std::vector<std::string>{"sortKey"}));
}

TEST_F(RealtimeServerTest, RulesGuardAccountEntriesAndRefuseASecondIngressWrite) {
  // The account id is the path segment before the message id, and the rule compares it with the
  // caller: u1 owns this entry and u2 does not.
  const RealtimeReference entry("ostrel/v2/conversation_ingress/u1/m1");
  const auto u1 = RealtimeCaller::user("u1");
  const auto u2 = RealtimeCaller::user("u2");
  const BackendValue body = Map{{"messageId", "m1"}, {"body", "hi"}};

  EXPECT_THAT([&] { server->set(entry, body, u2); }, ThrowsCode("permission-denied"));
  // A user caller without an id is not signed in and matches no account.
  EXPECT_THAT([&] { server->set(entry, body, RealtimeCaller::user(std::nullopt)); },
              ThrowsCode("permission-denied"));
  server->set(entry, body, u1);
  // Written once: a second set, a patch or a removal is refused, and the entry stays.
  EXPECT_THAT([&] { server->set(entry, body, u1); }, ThrowsCode("permission-denied"));
  // Changing one field counts as a second write, even though the entry as a whole is not replaced.
  EXPECT_THAT(
      [&] {
        server->update(entry, {{"body", "changed"}}, u1);
      },
      ThrowsCode("permission-denied"));
  // Writing null is a removal, so it too is refused once the entry exists.
  EXPECT_THAT([&] { server->set(entry, nullptr, u1); }, ThrowsCode("permission-denied"));
  // Writing the whole account node would replace entries wholesale.
  EXPECT_THAT(
      [&] { server->set(RealtimeReference("ostrel/v2/conversation_ingress/u1"), nullptr, u1); },
      ThrowsCode("permission-denied"));
  EXPECT_EQ(read(entry.path()), body);

  // The owner reads the account's entries; others, and readers above the accounts, may not.
  EXPECT_EQ(server->get(RealtimeReference("ostrel/v2/conversation_ingress/u1"), u1).order,
            (std::vector<std::string>{"m1"}));
  EXPECT_THAT([&] { server->get(RealtimeReference("ostrel/v2/conversation_ingress/u1"), u2); },
              ThrowsCode("permission-denied"));
  // Permission is not gathered from below: owning one account gives no right to read the node that
  // holds them all, nor the root.
  EXPECT_THAT([&] { server->get(RealtimeReference("ostrel/v2/conversation_ingress"), u1); },
              ThrowsCode("permission-denied"));
  EXPECT_THAT([&] { server->get(RealtimeReference(), u1); }, ThrowsCode("permission-denied"));

  // Host presence is the owner's to write; a path without a rule is nobody's.
  EXPECT_THAT([&] { server->set(RealtimeReference("ostrel/v2/host_presence/u1/h1"), true, u2); },
              ThrowsCode("permission-denied"));
  server->set(RealtimeReference("ostrel/v2/host_presence/u1/h1"), true, u1);
  EXPECT_THAT(
      [&] {
        server->set(RealtimeReference("ostrel/v2/conversation_feed/o/p/c/entries/e1"), 1, u2);
      },
      ThrowsCode("permission-denied"));

  // Rules are added through the same hook, with the values before and after.
  server->rules().add("limited/{id}", [](const RealtimeAccessRequest& request) {
    // A read is allowed before the new value is looked at, so the order of the two conditions
    // matters. A write must leave an integer at the location, which is why 3 passes and "text"
    // does not.
    return request.operation == AccessOperation::Read ||
           request.after->kind() == BackendValue::Kind::Integer;
  });
  server->set(RealtimeReference("limited/a"), 3, u1);
  EXPECT_THAT([&] { server->set(RealtimeReference("limited/a"), "text", u1); },
              ThrowsCode("permission-denied"));
  // The pattern needs an id segment, so it does not match "limited" itself and the removal from
  // above finds no rule to allow it.
  EXPECT_THAT([&] { server->set(RealtimeReference("limited"), nullptr, u1); },
              ThrowsCode("permission-denied"));
}

TEST_F(RealtimeServerTest, WatchesSeeChangesInsideAndAboveTheirLocation) {
  std::vector<RealtimeView> views;
  RealtimeView initial;
  // The present value comes back through the last argument, not the callback, so views holds later
  // changes only.
  const auto id = server->watch(
      RealtimeQuery(RealtimeReference("a/b")), admin,
      [&views](RealtimeView view) { views.push_back(std::move(view)); }, nullptr, initial);
  EXPECT_TRUE(initial.stored.isNull());
  server->set(RealtimeReference("a/b/c"), 1, admin);
  // Writes above the watched location, but "a/b" ends up equal to what it was; a view is sent for
  // a changed value, not for each write that passes through.
  server->set(RealtimeReference("a"), Map{{"b", Map{{"c", 1}}}, {"z", 2}}, admin);  // unchanged
  server->set(RealtimeReference("a/other"), 3, admin);                              // elsewhere
  server->set(RealtimeReference("a"), nullptr, admin);
  // An assertion that stops the test, because the next lines index both views. They come from the
  // first set and from the removal of "a".
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].stored, BackendValue(Map{{"c", 1}}));
  EXPECT_TRUE(views[1].stored.isNull());
  server->unwatch(id);
  server->set(RealtimeReference("a/b"), 1, admin);
  EXPECT_EQ(views.size(), 2u);
}

TEST_F(RealtimeServerTest, ArmedWritesRunWhenTheirConnectionCloses) {
  const auto u1 = RealtimeCaller::user("u1");
  const RealtimeReference presence("ostrel/v2/host_presence/u1/h1");
  const auto connection = server->openConnection();
  // The host is online before the write is armed, so the later change to false can only come from
  // the close.
  server->set(presence, Map{{"online", true}}, u1);
  server->armOnDisconnect(
      connection, presence,
      Map{{"online", false}, {"changedAtMillis", realtime_value::serverTimestamp()}}, u1);
  // Armed and cancelled on the same connection, which shows that a cancel affects its own path
  // only: the write for h1 still runs.
  server->armOnDisconnect(connection, RealtimeReference("ostrel/v2/host_presence/u1/h2"), true, u1);
  server->cancelOnDisconnect(connection, RealtimeReference("ostrel/v2/host_presence/u1/h2"));
  // Arming is checked like the write itself.
  EXPECT_THAT(
      [&] {
        server->armOnDisconnect(connection, RealtimeReference("ostrel/v2/host_presence/u2/h"),
                                false, u1);
      },
      ThrowsCode("permission-denied"));
  // Arming stores the write without applying it.
  EXPECT_EQ(read(presence.path() + "/online"), BackendValue(true));

  // Moves time between arming and closing, so the stamp shows which of the two moments it records:
  // it is the close.
  clock.advance(std::chrono::seconds(10));
  server->closeConnection(connection);
  EXPECT_EQ(read(presence.path()),
            BackendValue(
                Map{{"online", false}, {"changedAtMillis", clock.now().millisecondsSinceEpoch()}}));
  EXPECT_TRUE(read("ostrel/v2/host_presence/u1/h2").isNull());
  // The connection is gone: arming on it fails, closing it again does nothing.
  EXPECT_THAT([&] { server->armOnDisconnect(connection, presence, true, u1); },
              ThrowsCode("unavailable"));
  server->closeConnection(connection);
}

TEST(RealtimeServerPersistenceTest, TheTreeSurvivesAReopenAndSharesAFileWithDocuments) {
  test::TempDir dir;
  const std::string path = (dir / "backend.sqlite").string();
  ManualClock clock;
  {
    // Both servers have the one file open together. The block ends them before the reopening, so
    // what is read later can only come from the file.
    EmbeddedDocumentServer documents(path, clock);
    EmbeddedRealtimeServer server(path, clock);
    // Picks values that a careless encoding would alter: a non-ASCII character, an integer wider
    // than 32 bits, a fraction with no exact binary form, false, which must not turn into null,
    // and a list.
    server.set(RealtimeReference("a"),
               Map{{"text", "é"},
                   {"int", std::int64_t{1} << 60},
                   {"real", 0.1},
                   {"flag", false},
                   {"list", List{1, 2}}},
               RealtimeCaller::backend());
  }
  // Opened in the opposite order from before, so neither server depends on the other having
  // prepared the file first.
  EmbeddedRealtimeServer reopened(path, clock);
  EmbeddedDocumentServer documents(path, clock);
  EXPECT_EQ(realtime_value::present(
                reopened.get(RealtimeReference("a"), RealtimeCaller::backend()).stored),
            BackendValue(Map{{"text", "é"},
                             {"int", std::int64_t{1} << 60},
                             {"real", 0.1},
                             {"flag", false},
                             {"list", List{1, 2}}}));
}

// A server that ends without closing its connections (killed, say) leaves their armed writes to
// the next server on the file, which runs them once: a host gone meanwhile is offline, not
// online for good. Writes cancelled, or already run by a close, do not run again.
TEST(RealtimeServerPersistenceTest, WritesArmedOnConnectionsLeftOpenRunWhenTheNextServerStarts) {
  test::TempDir dir;
  const std::string path = (dir / "backend.sqlite").string();
  ManualClock clock;
  const auto u1 = RealtimeCaller::user("u1");
  const RealtimeReference gone("ostrel/v2/host_presence/u1/gone");
  const RealtimeReference cancelled("ostrel/v2/host_presence/u1/cancelled");
  const RealtimeReference closed("ostrel/v2/host_presence/u1/closed");
  // Takes the server as an argument because three servers in turn are read here.
  const auto read = [](EmbeddedRealtimeServer& server, const RealtimeReference& at) {
    return server.get(at, RealtimeCaller::backend()).stored;
  };
  {
    EmbeddedRealtimeServer server(path, clock);
    // Stays open when its server is destroyed at the end of the block, and so stands for a
    // connection whose server was killed.
    const auto open = server.openConnection();
    const auto ended = server.openConnection();
    for (const RealtimeReference& at : {gone, cancelled, closed}) {
      server.set(at, Map{{"online", true}}, u1);
    }
    // The only armed write left over: the one for "cancelled" is withdrawn and the one for
    // "closed" runs with its connection.
    server.armOnDisconnect(
        open, gone, Map{{"online", false}, {"changedAtMillis", realtime_value::serverTimestamp()}},
        u1);
    server.armOnDisconnect(open, cancelled, Map{{"online", false}}, u1);
    server.cancelOnDisconnect(open, cancelled);
    server.armOnDisconnect(ended, closed, Map{{"online", false}}, u1);
    server.closeConnection(ended);
    // Puts "closed" back online after its armed write has run. A second run by the next server
    // would turn it offline and be seen.
    server.set(closed, Map{{"online", true}}, u1);  // announced again by a later connection
  }
  clock.advance(std::chrono::seconds(30));
  {
    EmbeddedRealtimeServer reopened(path, clock);
    // Neither ending the first server nor opening this one runs the leftovers; that takes the
    // explicit call below.
    EXPECT_EQ(read(reopened, gone), BackendValue(Map{{"online", true}}));
    reopened.runLeftoverArmedWrites();
    // The stamp is resolved when the write runs, here thirty seconds after it was armed.
    EXPECT_EQ(read(reopened, gone),
              BackendValue(Map{{"online", false},
                               {"changedAtMillis", clock.now().millisecondsSinceEpoch()}}));
    EXPECT_EQ(read(reopened, cancelled), BackendValue(Map{{"online", true}}));
    EXPECT_EQ(read(reopened, closed), BackendValue(Map{{"online", true}}));
    // Online again, so that the third server would visibly undo it if the leftover write had not
    // been dropped after its one run.
    reopened.set(gone, Map{{"online", true}}, u1);
  }
  EmbeddedRealtimeServer again(path, clock);
  again.runLeftoverArmedWrites();
  EXPECT_EQ(read(again, gone), BackendValue(Map{{"online", true}}));
}

}  // namespace
}  // namespace trevix
