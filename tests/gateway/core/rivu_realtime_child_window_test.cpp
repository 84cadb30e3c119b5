/*
 * Checks how a realtime list is turned into a stream of whole children maps. The window listens to
 * the full value and to single child events at the same time; the first full value makes it
 * complete, and child events keep it current from then on. Most tests use ScriptedRealtime, which
 * stores the window's handlers and lets the test call them in a chosen order, so flushEvents marks
 * the end of a turn. The last two run against the embedded backend, to check grouped updates and
 * refused access. Counts are read from the meter the window shares with the fixture's telemetry.
 */
#include "gateway/core/rivu_realtime_child_window.h"

#include "backend/api/backend_error.h"
#include "backend/api/realtime_database.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "support/embedded_backend_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;
using test::spinUntil;

// A realtime database whose listeners the test drives: events are delivered when the test says.
class ScriptedRealtime final : public RealtimeDatabase {
 public:
  // Records that remove() was called by setting a flag inside the database object, which therefore
  // has to outlive the registration. Destroying the registration without remove() leaves the flag
  // false, so the tests notice a listener that was merely dropped.
  struct Registration final : ListenerRegistration {
    explicit Registration(bool* removed) : removed(removed) {}
    void remove() override { *removed = true; }
    bool* removed;
  };

  void setPersistenceEnabled(bool) override {}
  bool isPersistenceEnabled() const override { return false; }
  QCoro::Task<RealtimeSnapshot> get(RealtimeQuery query) override {
    co_return RealtimeSnapshot(query.reference(), BackendValue());
  }
  std::unique_ptr<ListenerRegistration> listenValue(RealtimeQuery, RealtimeValueHandler onValue,
                                                    ListenErrorHandler onError) override {
    // One set of handlers is kept: a second listener would replace the first, so a test opens one
    // window per scripted database.
    value = std::move(onValue);
    valueError = std::move(onError);
    return std::make_unique<Registration>(&valueRemoved);
  }
  std::unique_ptr<ListenerRegistration> listenChildren(RealtimeQuery, RealtimeChildHandler onChild,
                                                       ListenErrorHandler onError) override {
    child = std::move(onChild);
    childError = std::move(onError);
    return std::make_unique<Registration>(&childRemoved);
  }
  QCoro::Task<void> set(RealtimeReference, BackendValue) override { co_return; }
  QCoro::Task<void> update(RealtimeReference, RealtimeUpdates) override { co_return; }
  QCoro::Task<void> onDisconnectSet(RealtimeReference, BackendValue) override { co_return; }
  QCoro::Task<void> onDisconnectCancel(RealtimeReference) override { co_return; }

  // Calls the child handler directly, on the caller's stack, so the window has taken in the event
  // when put returns. Whether it has also emitted is for the test to see. Keys sit below "list",
  // the default path of window().
  void put(const std::string& key, BackendValue v,
           RealtimeChildEventType type = RealtimeChildEventType::Added) {
    child(RealtimeChildEvent{type, RealtimeSnapshot(RealtimeReference("list/" + key), v), {}});
  }
  // A removal carries a null value, so the window has to go by the event type and the key.
  void removeChild(const std::string& key) {
    child(RealtimeChildEvent{RealtimeChildEventType::Removed,
                             RealtimeSnapshot(RealtimeReference("list/" + key), BackendValue()),
                             {}});
  }
  // Delivers the whole list as a value event; an empty map stands for a list that exists without
  // children.
  void full(BackendValue::Map children) {
    value(RealtimeSnapshot(RealtimeReference("list"), BackendValue(std::move(children))));
  }

  // Filled in by listenValue and listenChildren, so a test must subscribe to the window before it
  // calls put, removeChild, full or valueError.
  RealtimeValueHandler value;
  ListenErrorHandler valueError;
  RealtimeChildHandler child;
  ListenErrorHandler childError;
  bool valueRemoved = false;
  bool childRemoved = false;
};

class RivuRealtimeChildWindowTest : public test::EmbeddedBackendTest {
 protected:
  RivuRealtimeChildWindow window(std::shared_ptr<RealtimeDatabase> database,
                                 std::string path = "list") {
    return RivuRealtimeChildWindow(std::move(database), RealtimeQuery(RealtimeReference(path)),
                                   "test-feed", "list/{key}", telemetry);
  }

  // Asks with the same feed, pattern and source that window() hands over, so it reaches the meter
  // the window counts on. A different pattern or source here would look at other numbers.
  const RivuReadMeter& meter() {
    return telemetry->meterFor("test-feed", "list/{key}", RivuReadSource::realtimeDatabase);
  }

  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  std::shared_ptr<ScriptedRealtime> scripted = std::make_shared<ScriptedRealtime>();
};

// The subscription is declared last and so destroyed first, before the vectors its callbacks write
// into.
struct Collected {
  std::vector<RivuRealtimeChildWindowSnapshot> snapshots;
  std::vector<std::exception_ptr> errors;
  StreamSubscription subscription;
};

// The callbacks keep a reference to the given object, so it must not be moved or destroyed while
// the subscription is active.
void collect(Collected& into, const Stream<RivuRealtimeChildWindowSnapshot>& stream) {
  into.subscription = stream.listen(
      [&into](const RivuRealtimeChildWindowSnapshot& s) { into.snapshots.push_back(s); },
      [&into](std::exception_ptr e) { into.errors.push_back(e); });
}

TEST_F(RivuRealtimeChildWindowTest, EventsOfOneTurnYieldOneSnapshot) {
  Collected seen;
  collect(seen, window(scripted).snapshots());
  scripted->full({{"a", 1}, {"b", 2}});
  ASSERT_EQ(seen.snapshots.size(), 1u);  // the first full value is emitted at once
  EXPECT_TRUE(seen.snapshots[0].complete);
  EXPECT_EQ(seen.snapshots[0].children, (Value{{"a", 1}, {"b", 2}}));

  // Three events reach the window in one turn. None is emitted on the spot; they are gathered and
  // sent as a single map when the event loop runs.
  scripted->put("c", 3);
  scripted->put("a", 10, RealtimeChildEventType::Changed);
  scripted->put("b", 2, RealtimeChildEventType::Moved);
  EXPECT_EQ(seen.snapshots.size(), 1u);
  flushEvents();
  ASSERT_EQ(seen.snapshots.size(), 2u);
  // Changed and moved keys keep their place; new ones come last.
  EXPECT_EQ(seen.snapshots[1].children.dump(), Value({{"a", 10}, {"b", 2}, {"c", 3}}).dump());
  // The meter counts events, not snapshots: 2 records in one opening delivery, then 3 live
  // deliveries of one record each, although the listener saw them as one map.
  EXPECT_EQ(meter().openRecords, 2);
  EXPECT_EQ(meter().openDeliveries, 1);
  EXPECT_EQ(meter().liveRecords, 3);
  EXPECT_EQ(meter().liveDeliveries, 3);
}

TEST_F(RivuRealtimeChildWindowTest, ChildrenBeforeTheFirstValueAreIncompleteAndReplaced) {
  Collected seen;
  collect(seen, window(scripted).snapshots());
  // The child listener may speak before the full value is known. The window passes the child on
  // but marks the snapshot incomplete, since other children may still be to come.
  scripted->put("early", true);
  flushEvents();
  ASSERT_EQ(seen.snapshots.size(), 1u);
  EXPECT_FALSE(seen.snapshots[0].complete);
  EXPECT_EQ(seen.snapshots[0].children, (Value{{"early", true}}));
  // Not counted as a live delivery before the window is complete.
  EXPECT_EQ(meter().liveDeliveries, 0);

  // The full value replaces what was gathered before: "early" is not in it and must disappear. It
  // is emitted at once, without waiting for the turn to end.
  scripted->full({{"x", "y"}});
  ASSERT_EQ(seen.snapshots.size(), 2u);
  EXPECT_TRUE(seen.snapshots[1].complete);
  EXPECT_EQ(seen.snapshots[1].children, (Value{{"x", "y"}}));
  // Later value events are ignored.
  flushEvents();
  EXPECT_TRUE(scripted->valueRemoved);
}

TEST_F(RivuRealtimeChildWindowTest, ChildrenJustBeforeTheFirstValueAddNoSecondSnapshot) {
  Collected seen;
  collect(seen, window(scripted).snapshots());
  // The child listener's first events and the first value arrive as two events of the loop.
  scripted->put("a", 1);
  scripted->full({{"a", 1}});
  // The full value already contains "a" and goes out immediately. The emission that put had
  // scheduled must then be dropped, or the flush below would send the same map again.
  ASSERT_EQ(seen.snapshots.size(), 1u);
  flushEvents();
  EXPECT_EQ(seen.snapshots.size(), 1u);
  // Later children are still sent.
  scripted->put("b", 2);
  flushEvents();
  ASSERT_EQ(seen.snapshots.size(), 2u);
  EXPECT_EQ(seen.snapshots[1].children, (Value{{"a", 1}, {"b", 2}}));
}

TEST_F(RivuRealtimeChildWindowTest, StreamPassesOnlyCompleteChildrenMaps) {
  std::vector<Value> maps;
  StreamSubscription listening =
      window(scripted).stream().listen([&maps](const Value& v) { maps.push_back(v); });
  scripted->put("early", 1);
  flushEvents();
  // The incomplete snapshot seen through snapshots() is held back here, so a reader of stream()
  // never takes a partial list for the whole.
  EXPECT_TRUE(maps.empty());
  scripted->full({});
  ASSERT_EQ(maps.size(), 1u);
  // An empty list arrives as an empty object, which tells a reader that the list is known and has
  // no children.
  EXPECT_EQ(maps[0], Value::object());
  // Removing an absent key still emits once complete.
  scripted->removeChild("ghost");
  flushEvents();
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[1], Value::object());
}

TEST_F(RivuRealtimeChildWindowTest, FailuresArriveWrappedAndTheStreamStaysOpen) {
  Collected seen;
  collect(seen, window(scripted).snapshots());
  // The error goes straight to the listener, with the backend's code kept and the feed name as
  // operation.
  scripted->valueError(BackendError("permission-denied", "Missing or insufficient permissions."));
  ASSERT_EQ(seen.errors.size(), 1u);
  const auto error = test::errorAs<RivuFoundationException>(seen.errors[0]);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "permission-denied");
  EXPECT_EQ(error->operation(), "test-feed");
  // An error does not end the stream: the window still accepts its first full value afterwards and
  // emits it.
  scripted->full({{"a", 1}});
  EXPECT_EQ(seen.snapshots.size(), 1u);
}

TEST_F(RivuRealtimeChildWindowTest, CancellingEndsTheListenersAndClosesTheMeterOnce) {
  Collected seen;
  collect(seen, window(scripted).snapshots());
  EXPECT_EQ(meter().listenersActive, 1);
  // Leaves an emission scheduled when the subscription is cancelled. The flush at the end shows
  // that it is discarded and does not reach a listener that has gone.
  scripted->put("a", 1);
  seen.subscription.cancel();
  EXPECT_EQ(meter().listenersActive, 0);
  EXPECT_TRUE(scripted->valueRemoved);
  EXPECT_TRUE(scripted->childRemoved);
  flushEvents();
  EXPECT_TRUE(seen.snapshots.empty());
}

TEST_F(RivuRealtimeChildWindowTest, OneMultiPathUpdateOfTheTreeYieldsOneSnapshot) {
  signIn("alice");
  const auto database = backend->services().realtime;
  const std::string path = "ostrel/v2/surface_presence/alice";
  // Gives the list one child, so the first map is known to be h0 alone before the update starts.
  runTask(database->set(RealtimeReference(path + "/h0"), BackendValue("online")));
  std::vector<Value> maps;
  StreamSubscription listening =
      window(database, path).stream().listen([&maps](const Value& v) { maps.push_back(v); });
  ASSERT_TRUE(spinUntil([&] { return !maps.empty(); }));
  // Taken as the starting point instead of assuming 1, because only the number of maps caused by
  // the update matters here.
  const std::size_t before = maps.size();
  EXPECT_EQ(maps.back(), (Value{{"h0", "online"}}));

  // One call changes two new children and an existing one. The backend reports them as separate
  // children, and the window must still show the listener a single map, never a state with only
  // some of them.
  runTask(database->update(RealtimeReference(path), {{"h1", BackendValue("online")},
                                                     {"h2", BackendValue("online")},
                                                     {"h0", BackendValue("away")}}));
  ASSERT_TRUE(spinUntil([&] { return maps.back().size() == 3 && maps.back()["h0"] == "away"; }));
  EXPECT_EQ(maps.size(), before + 1);
}

TEST_F(RivuRealtimeChildWindowTest, AnotherAccountsPresenceIsRefusedAsAFoundationFailure) {
  signIn("alice");
  Collected seen;
  // Uses snapshots() with both callbacks, since a refused list yields no map, only the error. The
  // backend's refusal must come out in the same wrapped form as in the scripted test.
  collect(seen, window(backend->services().realtime, "ostrel/v2/host_presence/bob").snapshots());
  ASSERT_TRUE(spinUntil([&] { return !seen.errors.empty(); }));
  const auto error = test::errorAs<RivuFoundationException>(seen.errors[0]);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "permission-denied");
  EXPECT_EQ(error->operation(), "test-feed");
}

}  // namespace
}  // namespace trevix
