/*
 * Runs embedded realtime database clients against one in-memory server over an in-process
 * transport, with clients signed in as different users. Writes by one client are observed through
 * listeners of another, which recorders collect while the tests spin the event loop until enough
 * has arrived. Going offline and online is switched by hand to check held writes, armed disconnect
 * writes and listeners that catch up. Since delivery is asynchronous, a test waits for each
 * expected event before it causes the next, and waits a fixed time to show that nothing more
 * comes.
 */
#include "backend/embedded/client/embedded_realtime_database.h"

#include "backend/api/backend_error.h"
#include "backend/api/deep_values.h"
#include "backend/api/realtime_value.h"
#include "backend/embedded/in_process/in_process_realtime_transport.h"
#include "backend/embedded/open_test_rules.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::spinUntil;
using test::ThrowsCode;
using Map = BackendValue::Map;
using List = BackendValue::List;

// The handlers capture this, so a recorder must outlive the listener that uses it. The tests
// declare the recorder first, which makes the listener go away before it.
struct ValueRecorder {
  std::vector<BackendValue> values;
  std::vector<std::string> errors;

  RealtimeValueHandler onValue() {
    return [this](const RealtimeSnapshot& snapshot) { values.push_back(snapshot.value()); };
  }
  ListenErrorHandler onError() {
    return [this](const BackendError& error) { errors.push_back(error.code()); };
  }
  // Returns true once at least count values have arrived, so it does not rule out extra ones; for
  // that a test waits and then compares the exact size.
  bool waitFor(std::size_t count) {
    return spinUntil([this, count] { return values.size() >= count; });
  }
};

// Events as "added e1 after -" lines, so a sequence reads at a glance.
struct ChildRecorder {
  std::vector<std::string> events;
  std::vector<BackendValue> values;

  RealtimeChildHandler onChild() {
    return [this](const RealtimeChildEvent& event) {
      // Indexed by the numeric value of the event type, so these names must stay in the order of
      // that enum.
      static constexpr const char* kNames[] = {"added", "changed", "moved", "removed"};
      events.push_back(std::string(kNames[int(event.type)]) + " " + *event.snapshot.key() +
                       " after " + event.previousKey.value_or("-"));
      values.push_back(event.snapshot.value());
    };
  }
  bool waitFor(std::size_t count) {
    return spinUntil([this, count] { return events.size() >= count; });
  }
  // Always waits the full 50 ms before comparing, so that an unwanted late event has time to
  // arrive and break the exact count.
  bool staysAt(std::size_t count) {
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    return events.size() == count;
  }
};

ListenErrorHandler ignoreErrors() {
  return [](const BackendError&) {};
}

// The arguments are taken by value because the coroutine may be held long after the caller's
// statement ends. The mark is added only when the write has succeeded, so the order in done is the
// order of completion. The vector behind the pointer has to outlive the task.
QCoro::Task<void> setAndMark(std::shared_ptr<RealtimeDatabase> database,
                             RealtimeReference reference, BackendValue value,
                             std::vector<int>* done, int mark) {
  co_await database->set(std::move(reference), std::move(value));
  done->push_back(mark);
}

class RealtimeDatabaseTest : public ::testing::Test {
 protected:
  // Each client gets its own transport to the shared server, so one can go offline without the
  // others, and it is signed in before the test sees it.
  std::shared_ptr<EmbeddedRealtimeDatabase> connect(std::optional<std::string> uid) {
    auto database = EmbeddedRealtimeDatabase::create(
        std::make_shared<InProcessRealtimeTransport>(server, auth));
    test::signIn(*database, *auth, uid);
    return database;
  }

  // The two clients at the end are connected by their initializers, which use the server and the
  // auth server, so those have to be declared above them.
  ManualClock clock;
  // The rules are not open everywhere: the tests below see u2 refused at u1's host_presence and
  // conversation_ingress paths, while paths under shared take writes from both.
  std::shared_ptr<EmbeddedRealtimeServer> server =
      test::withOpenRules(std::make_shared<EmbeddedRealtimeServer>(":memory:", clock));
  std::shared_ptr<EmbeddedAuthServer> auth = test::memoryAuthServer(clock);
  std::shared_ptr<EmbeddedRealtimeDatabase> a = connect("u1");
  std::shared_ptr<EmbeddedRealtimeDatabase> b = connect("u2");
};

TEST_F(RealtimeDatabaseTest, TwoClientsSeeEachOthersWrites) {
  const RealtimeReference shared("ostrel/v2/conversation_runtime/o/p/c/turns/conversation");
  ValueRecorder seenByA;
  auto listening = a->listenValue(shared, seenByA.onValue(), seenByA.onError());
  // A listener on an empty location still gets a first value, null. Waiting for it here keeps it
  // apart from the value that the next write causes.
  ASSERT_TRUE(seenByA.waitFor(1));
  EXPECT_TRUE(seenByA.values[0].isNull());

  runTask(b->set(shared, Map{{"state", "typing"}, {"assistantMessages", List{"m1"}}}));
  ASSERT_TRUE(seenByA.waitFor(2));
  EXPECT_EQ(seenByA.values[1],
            BackendValue(Map{{"state", "typing"}, {"assistantMessages", List{"m1"}}}));

  // Paths in an update are relative to the reference and the named places alone change: index 1
  // extends the list to m1, m2, and null deletes state. Both changes arrive as one new value,
  // which makes three in total.
  runTask(a->update(shared, {{"assistantMessages/1", "m2"}, {"state", nullptr}}));
  EXPECT_EQ(runTask(b->get(shared)).value(),
            BackendValue(Map{{"assistantMessages", List{"m1", "m2"}}}));
  ASSERT_TRUE(seenByA.waitFor(3));
  EXPECT_EQ(seenByA.values[2], BackendValue(Map{{"assistantMessages", List{"m1", "m2"}}}));

  // A removed listener hears nothing more.
  listening->remove();
  runTask(b->remove(shared));
  spinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(seenByA.values.size(), 3u);
  EXPECT_FALSE(runTask(a->get(shared)).exists());
}

TEST_F(RealtimeDatabaseTest, AConditionalSetWritesOnlyOverTheValueItWasGiven) {
  const RealtimeReference entry("ostrel/v2/conversation_runtime/o/p/c/turns/conversation");
  const BackendValue first = Map{{"fence", 1}, {"state", "typing"}};
  // A null expectation means that nothing may be there yet, so this creates the entry.
  EXPECT_TRUE(runTask(a->compareAndSet(entry, BackendValue(), first)));
  // Another writer got there first: the stale expectation writes nothing.
  runTask(b->set(entry, Map{{"fence", 2}, {"state", "typing"}}));
  // A mismatch is a normal result, false, and not an error. The fence is 2 by now while the caller
  // still expects 1, so the state stays "typing".
  EXPECT_FALSE(runTask(a->compareAndSet(entry, first, Map{{"fence", 1}, {"state", "completed"}})));
  EXPECT_EQ(runTask(a->get(entry)).value(), BackendValue(Map{{"fence", 2}, {"state", "typing"}}));
  EXPECT_TRUE(runTask(a->compareAndSet(entry, Map{{"fence", 2}, {"state", "typing"}},
                                       Map{{"fence", 2}, {"state", "completed"}})));
  EXPECT_EQ(runTask(b->get(entry)).value(),
            BackendValue(Map{{"fence", 2}, {"state", "completed"}}));
}

TEST_F(RealtimeDatabaseTest, ChildEventsFollowAnOrderedLimitedQuery) {
  const RealtimeReference entries("ostrel/v2/conversation_feed/o/p/c/entries");
  runTask(b->set(entries, Map{{"e1", Map{{"sortKey", "s1"}}}, {"e2", Map{{"sortKey", "s2"}}}}));
  ChildRecorder window;
  auto listening = a->listenChildren(RealtimeQuery(entries).orderByChild("sortKey").limitToLast(3),
                                     window.onChild(), ignoreErrors());
  // Children that exist already arrive as added events in query order, each naming the child
  // before it.
  ASSERT_TRUE(window.waitFor(2));
  EXPECT_EQ(window.events, (std::vector<std::string>{"added e1 after -", "added e2 after e1"}));
  EXPECT_EQ(window.values[0], BackendValue(Map{{"sortKey", "s1"}}));

  runTask(b->set(entries.child("e3"), Map{{"sortKey", "s3"}}));
  ASSERT_TRUE(window.waitFor(3));
  EXPECT_EQ(window.events[2], "added e3 after e2");

  // e1 moves to the end: one move and its change, nothing for the others.
  runTask(b->set(entries.child("e1/sortKey"), "s9"));
  // By sort key the window now reads e2 (s2), e3 (s3), e1 (s9), so e1 comes after e3.
  ASSERT_TRUE(window.waitFor(5));
  EXPECT_EQ(std::vector<std::string>(window.events.begin() + 3, window.events.end()),
            (std::vector<std::string>{"moved e1 after e3", "changed e1 after e3"}));

  // A fourth entry pushes the oldest out of the window.
  runTask(b->set(entries.child("e4"), Map{{"sortKey", "s4"}}));
  // s4 falls between s3 and s9, so the last three are e3, e4, e1 and e2 drops out. The removal is
  // reported before the addition, and a removed event names no previous child.
  ASSERT_TRUE(window.waitFor(7));
  EXPECT_EQ(std::vector<std::string>(window.events.begin() + 5, window.events.end()),
            (std::vector<std::string>{"removed e2 after -", "added e4 after e3"}));

  // With e3 gone there is room for three again, so e2 returns from outside the window as its first
  // child and is reported as added, although nobody wrote it.
  runTask(b->remove(entries.child("e3")));
  ASSERT_TRUE(window.waitFor(9));
  EXPECT_EQ(std::vector<std::string>(window.events.begin() + 7, window.events.end()),
            (std::vector<std::string>{"removed e3 after -", "added e2 after -"}));
  EXPECT_TRUE(window.staysAt(9));
}

TEST_F(RealtimeDatabaseTest, OlderPagesEndBeforeTheCursor) {
  const RealtimeReference entries("feed/entries");
  Map all;
  // e1 to e3 share the sort value "same" and e4 and e5 have "then", so the cursor falls inside a
  // group of equal values.
  for (int i = 1; i <= 5; ++i) {
    all.emplace("e" + std::to_string(i), Map{{"sortKey", i <= 3 ? "same" : "then"}});
  }
  runTask(a->set(entries, all));
  // Equal sort values are ordered by key, and the cursor itself is excluded. Ending before
  // ("same", "e3") therefore leaves e1 and e2, well under the limit of 21.
  const auto page = runTask(a->get(RealtimeQuery(entries)
                                       .orderByChild("sortKey")
                                       .endBefore("same", std::string("e3"))
                                       .limitToLast(21)));
  std::vector<std::string> keys;
  for (const auto& child : page.children()) keys.push_back(*child.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"e1", "e2"}));
}

TEST_F(RealtimeDatabaseTest, ConnectionStateFollowsTheClient) {
  ValueRecorder connected;
  auto listening = a->listenValue(RealtimeReference(".info/connected"), connected.onValue(),
                                  connected.onError());
  // The listener may first report false while the client is still connecting, so the test waits
  // for true and counts further values from there.
  ASSERT_TRUE(spinUntil(
      [&] { return !connected.values.empty() && connected.values.back() == BackendValue(true); }));
  const std::size_t seen = connected.values.size();
  a->setOnline(false);
  ASSERT_TRUE(connected.waitFor(seen + 1));
  EXPECT_EQ(connected.values.back(), BackendValue(false));
  // This location can be read while offline, when a get of ordinary data fails with unavailable.
  EXPECT_FALSE(runTask(a->get(RealtimeReference(".info/connected"))).value().asBool());
  a->setOnline(true);
  ASSERT_TRUE(connected.waitFor(seen + 2));
  EXPECT_EQ(connected.values.back(), BackendValue(true));
  EXPECT_TRUE(connected.errors.empty());
  // The two refusals differ in form: a child listener here throws from the call itself, while a
  // write fails through its task.
  EXPECT_THROW(a->listenChildren(RealtimeReference(".info/connected"), {}, {}), BackendError);
  EXPECT_THAT(a->set(RealtimeReference(".info/connected"), true),
              FailsWithCode("invalid-argument"));
}

TEST_F(RealtimeDatabaseTest, ArmedWritesRunWhenAClientDisconnects) {
  const RealtimeReference presence("ostrel/v2/host_presence/u1/h1");
  const auto record = [](bool online) {
    return BackendValue(Map{{"online", online},
                            {"sessionId", "s1"},
                            {"changedAtMillis", realtime_value::serverTimestamp()}});
  };
  // The watcher is a separate client of the same user, because the one under test is about to lose
  // its connection and could not hear the armed write.
  auto watcher = connect("u1");
  ValueRecorder seen;
  auto listening = watcher->listenValue(presence, seen.onValue(), seen.onError());

  // Armed before the client reports itself online, so that there is no moment in which a lost
  // connection would leave online at true.
  runTask(a->onDisconnectSet(presence, record(false)));
  runTask(a->set(presence, record(true)));
  ASSERT_TRUE(spinUntil([&] { return !seen.values.empty() && !seen.values.back().isNull(); }));
  EXPECT_EQ(seen.values.back().asMap().at("online"), BackendValue(true));

  // Moves time between arming and disconnecting. The timestamp in the armed value must be the time
  // at which the write ran, not the time it was armed.
  clock.advance(std::chrono::seconds(30));
  a->setOnline(false);
  ASSERT_TRUE(
      spinUntil([&] { return seen.values.back().asMap().at("online") == BackendValue(false); }));
  EXPECT_EQ(seen.values.back().asMap().at("changedAtMillis"),
            BackendValue(clock.now().millisecondsSinceEpoch()));

  // Back online the armed write is spent; a cancelled one never runs.
  a->setOnline(true);
  runTask(a->set(presence, record(true)));
  runTask(a->onDisconnectSet(presence, record(false)));
  // Cancelling at the parent also covers the write armed below it at h1.
  runTask(a->onDisconnectCancel(RealtimeReference("ostrel/v2/host_presence/u1")));
  a->setOnline(false);
  a->setOnline(true);
  // Still true after one more disconnect, so neither the spent write nor the cancelled one has
  // run.
  EXPECT_EQ(runTask(a->get(presence.child("online"))).value(), BackendValue(true));

  // A client that goes away drops its connection too.
  runTask(a->onDisconnectSet(presence.child("online"), false));
  // Releases the test's client without going offline first; the armed write must run all the same.
  // It touches just the online field.
  a.reset();
  ASSERT_TRUE(
      spinUntil([&] { return seen.values.back().asMap().at("online") == BackendValue(false); }));

  // Arming is refused like the write would be.
  EXPECT_THAT(b->onDisconnectSet(presence, record(false)), FailsWithCode("permission-denied"));
}

TEST_F(RealtimeDatabaseTest, WritesWaitOfflineAndGoOutInOrder) {
  const RealtimeReference counter("shared/counter");
  a->setOnline(false);
  // Reads do not wait while offline, they fail. The lambda captures nothing and takes its
  // arguments by value, so the coroutine keeps the client alive even after the lambda itself is
  // gone.
  EXPECT_THAT(
      [](std::shared_ptr<EmbeddedRealtimeDatabase> database,
         RealtimeReference at) -> QCoro::Task<void> { co_await database->get(at); }(a, counter),
      FailsWithCode("unavailable"));
  std::vector<int> done;
  // Neither write is awaited here, as it could not finish while the client is offline. Both tasks
  // are kept so that they stay pending until the connection returns.
  auto first = setAndMark(a, counter, 1, &done, 1);
  auto second = setAndMark(a, counter, 2, &done, 2);
  spinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(done.empty());
  EXPECT_FALSE(runTask(b->get(counter)).exists());

  a->setOnline(true);
  // Both writes go to the same location, so the final value 2 and the marks 1, 2 together show
  // that they were sent in the order they were made.
  ASSERT_TRUE(spinUntil([&] { return done.size() == 2; }));
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
  EXPECT_EQ(runTask(b->get(counter)).value(), BackendValue(2));
}

TEST_F(RealtimeDatabaseTest, ListenersCatchUpAfterAReconnect) {
  const RealtimeReference items("shared/items");
  ChildRecorder seen;
  auto listening = a->listenChildren(items, seen.onChild(), ignoreErrors());
  runTask(b->set(items.child("x"), 1));
  ASSERT_TRUE(seen.waitFor(1));
  a->setOnline(false);
  runTask(b->set(items.child("y"), 2));
  runTask(b->set(items.child("x"), 3));
  EXPECT_TRUE(seen.staysAt(1));
  a->setOnline(true);
  // The client reports the difference between what it had seen and what is there now: y is new and
  // x has gone from 1 to 3. x is not announced as added again.
  ASSERT_TRUE(seen.waitFor(3));
  EXPECT_EQ(seen.events,
            (std::vector<std::string>{"added x after -", "added y after x", "changed x after -"}));
  // Makes sure that no duplicate of the catch-up events follows.
  EXPECT_TRUE(seen.staysAt(3));
}

TEST_F(RealtimeDatabaseTest, ListenersAndArmedWritesFollowTheSignedInUser) {
  const RealtimeReference presence("ostrel/v2/host_presence/u2/h1");
  runTask(b->set(presence, true));
  // Signed in as u1, the listener of u2's presence is refused; a new listener under u2 works.
  ValueRecorder refused;
  auto first = a->listenValue(presence, refused.onValue(), refused.onError());
  ASSERT_TRUE(spinUntil([&] { return !refused.errors.empty(); }));
  // Changing the user does not revive the refused listener, which has recorded no value by the end
  // of the test; the new user has to listen anew.
  test::signIn(*a, *auth, std::string("u2"));
  ValueRecorder allowed;
  auto second = a->listenValue(presence, allowed.onValue(), allowed.onError());
  ASSERT_TRUE(allowed.waitFor(1));
  EXPECT_EQ(allowed.values[0], BackendValue(true));

  // Armed while offline, the write waits for the next connection and belongs to it.
  a->setOnline(false);
  bool armed = false;
  // Started while offline, so it must not be awaited here. The flag turns true only after the
  // arming has succeeded on the next connection.
  auto arming = [](std::shared_ptr<EmbeddedRealtimeDatabase> database, RealtimeReference at,
                   bool* done) -> QCoro::Task<void> {
    co_await database->onDisconnectSet(at, false);
    *done = true;
  }(a, presence, &armed);
  a->setOnline(true);
  // The arming has to be confirmed before the client goes offline again, or there would be nothing
  // armed for that disconnect to run.
  ASSERT_TRUE(spinUntil([&] { return armed; }));
  a->setOnline(false);
  // The armed write changes the value on the server, but this listener is offline by then and
  // still holds just its first value. The other client reads the result.
  ASSERT_TRUE(spinUntil([&] { return allowed.values.size() == 1 && !a->isConnected(); }));
  EXPECT_EQ(runTask(b->get(presence)).value(), BackendValue(false));
  EXPECT_EQ(refused.values.size(), 0u);
}

// A write held offline belongs to the user who made it: after a switch of user (back to the same
// user included) it fails unsent, and the writes made after the switch go out.
TEST_F(RealtimeDatabaseTest, HeldWritesAreNeverSentWithTheNextUsersRights) {
  const RealtimeReference note("shared/note");
  a->setOnline(false);
  // The tasks are kept and not awaited, since nothing can complete before the client is online
  // again.
  auto beforeSwitch = a->set(note, "from u1");
  auto armed = a->onDisconnectSet(note.parent()->child("armed"), "from u1");
  test::signIn(*a, *auth, std::string("u2"));
  auto bounced = a->set(note.parent()->child("bounced"), "from u2");
  // Back to the first user, which is a second switch: it drops the write made as u2 and does not
  // bring back the earlier ones made as u1.
  test::signIn(*a, *auth, std::string("u1"));
  auto afterSwitch = a->update(note.parent()->child("later"), {{"by", "u1"}});
  a->setOnline(true);

  EXPECT_THAT(std::move(beforeSwitch), FailsWithCode("unauthenticated"));
  EXPECT_THAT(std::move(armed), FailsWithCode("unauthenticated"));
  EXPECT_THAT(std::move(bounced), FailsWithCode("unauthenticated"));
  runTask(std::move(afterSwitch));
  // Reading the whole parent shows at once that neither note nor bounced was written and that
  // later is all there is.
  EXPECT_EQ(runTask(b->get(note.parent().value())).value(),
            BackendValue(Map{{"later", Map{{"by", "u1"}}}}));
}

// The switch exists for start-up; it is fixed once the client is used.
TEST_F(RealtimeDatabaseTest, ThePersistenceSwitchIsSetBeforeFirstUse) {
  // A new client is needed because the switch can be changed only before first use; the get below
  // counts as that use.
  auto fresh =
      EmbeddedRealtimeDatabase::create(std::make_shared<InProcessRealtimeTransport>(server, auth));
  EXPECT_FALSE(fresh->isPersistenceEnabled());
  fresh->setPersistenceEnabled(true);
  EXPECT_TRUE(fresh->isPersistenceEnabled());
  runTask(fresh->get(RealtimeReference("shared/x")));
  EXPECT_THAT([&] { fresh->setPersistenceEnabled(false); }, ThrowsCode("failed-precondition"));
  fresh->setPersistenceEnabled(true);  // unchanged: nothing to refuse
}

TEST_F(RealtimeDatabaseTest, RefusalsArriveAsPermissionDenied) {
  // Entries at this path can be created but not overwritten: the first write by u1 passes, and the
  // very same write again is refused.
  const RealtimeReference entry("ostrel/v2/conversation_ingress/u1/m1");
  const BackendValue body = Map{{"messageId", "m1"}, {"body", "hello"}};
  runTask(a->set(entry, body));
  EXPECT_THAT(a->set(entry, body), FailsWithCode("permission-denied"));
  EXPECT_THAT(b->set(entry.parent()->child("m2"), body), FailsWithCode("permission-denied"));
  EXPECT_EQ(runTask(a->get(entry)).value(), body);

  // A listener has no task to fail, so its refusal comes through the error handler, exactly once
  // and without any value.
  ValueRecorder stranger;
  auto listening = b->listenValue(entry.parent().value(), stranger.onValue(), stranger.onError());
  ASSERT_TRUE(spinUntil([&] { return !stranger.errors.empty(); }));
  EXPECT_EQ(stranger.errors, (std::vector<std::string>{"permission-denied"}));
  EXPECT_TRUE(stranger.values.empty());

  // A conditional set is checked like a read and a write of its location.
  EXPECT_THAT(b->compareAndSet(entry, body, Map{{"body", "mine"}}),
              FailsWithCode("permission-denied"));
  // The refused conditional set named the correct current value, so only the missing rights can
  // have stopped it, and the entry is unchanged.
  EXPECT_EQ(runTask(a->get(entry)).value(), body);

  // Invalid values fail before anything is sent.
  EXPECT_THAT(a->set(RealtimeReference("shared/x"), Map{{"bad.key", 1}}),
              FailsWithCode("invalid-argument"));
  // One update may not name a path and another one below it, since x and x/y would both decide
  // what x holds.
  EXPECT_THAT(a->update(RealtimeReference("shared"), {{"x", 1}, {"x/y", 2}}),
              FailsWithCode("invalid-argument"));
  // Nesting this deep has to end in an ordinary error and not exhaust the stack.
  EXPECT_THAT(a->set(RealtimeReference("shared/x"), test::nestedMaps(100'000)),
              FailsWithCode("invalid-argument"));
}

}  // namespace
}  // namespace trevix
