/*
 * Checks that a host's online entry in the realtime database follows the life of its connection. A
 * publisher on the host's own client writes the entry and arms a write that the server runs when
 * the connection ends. The tests then drop that client, switch it off and on, stop or dispose the
 * publisher, or sign the client out, and read the entry through the fixture, which works without
 * the host's client. Client and server post work to each other, so effects are read after
 * settle(). The last tests cover decoding an entry and the session it answers for.
 */
#include "gateway/host/rivu_host_presence_publisher.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/client/embedded_realtime_database.h"
#include "base/log.h"
#include "gateway/core/rivu_host_reachability.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using ::testing::HasSubstr;

// A Mac's presence published through its own client of the embedded backend.
class HostPresenceTest : public test::HostGatewayTest {
 protected:
  // The launch is registered before anything is published, because the rules refuse a host that
  // the account never enrolled. The host's client is a connection of its own and needs its own
  // sign-in.
  void SetUp() override {
    HostGatewayTest::SetUp();
    launch.emplace(registeredLaunch());
    runTask(hostClient->authentication().signInWithCustomToken(customToken(kAccount)));
    settle();
  }
  // The publisher goes before the client whose realtime service it uses, and both go before the
  // base fixture is taken down.
  void TearDown() override {
    publisher.reset();
    hostClient.reset();
    HostGatewayTest::TearDown();
  }

  // Lets the client's and server's posted work run out.
  void settle() {
    // Work handled in one round can post more, so a single flush could stop halfway. Six is a
    // fixed number of rounds, not a wait for quiet: a longer exchange would need more.
    for (int round = 0; round < 6; ++round) flushEvents();
  }
  // The callbacks hold this, which is one more reason for TearDown to drop the publisher while the
  // fixture is still whole.
  void start(const RivuHostLaunchIdentity& identity) {
    publisher->start(
        kAccount, identity, [this] { ++connected; }, [this](std::exception_ptr) { ++failed; });
  }
  // Looks under the host id of launch. A later registeredLaunch() keeps that host id, so the entry
  // of a newer session is found here too.
  Value entry() {
    return storedRealtime(RivuHostPresencePublisher::entryPath(kAccount, launch->hostId()));
  }
  // Gives access to setOnline(), with which tests cut and restore the connection. A cast to a
  // reference throws std::bad_cast on another implementation instead of yielding null.
  EmbeddedRealtimeDatabase& hostRealtime() {
    return dynamic_cast<EmbeddedRealtimeDatabase&>(hostClient->realtime());
  }

  std::optional<RivuHostLaunchIdentity> launch;
  // The order of these members matters: the log takes the sink, and the publisher takes the client
  // and the log, so each must be declared before the one that uses it.
  std::shared_ptr<Backend> hostClient = connectEmbeddedBackend(server, clock, clientOptions());
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink};
  std::shared_ptr<RivuHostPresencePublisher> publisher =
      RivuHostPresencePublisher::create(hostClient->services().realtime, log);
  int connected = 0;
  int failed = 0;
};

TEST_F(HostPresenceTest, ADisconnectedClientLeavesItsEntryOffline) {
  start(*launch);
  settle();
  EXPECT_EQ(connected, 1);
  Value online = entry();
  EXPECT_EQ(online["online"], true);
  EXPECT_EQ(online["sessionId"], launch->sessionId());
  EXPECT_EQ(online["accountId"], kAccount);
  EXPECT_EQ(online["changedAtMillis"], clock.now().millisecondsSinceEpoch());

  // The application dies: the server runs the armed write.
  publisher.reset();
  hostClient.reset();
  settle();
  const Value offline = entry();
  EXPECT_EQ(offline["online"], false);
  EXPECT_EQ(offline["sessionId"], launch->sessionId());
  // Losing the connection is an ordinary end for a publisher, so nothing is logged.
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(HostPresenceTest, TheSameTargetWaitsForTheNextConnection) {
  start(*launch);
  settle();
  // A second start for the same session announces nothing while the connection lasts, so connected
  // stays at 1.
  start(*launch);
  settle();
  EXPECT_EQ(connected, 1);

  hostRealtime().setOnline(false);
  settle();
  EXPECT_EQ(entry()["online"], false);
  // Coming back publishes the entry again without another start(): the publisher remembers its
  // target, and connected rises to 2.
  hostRealtime().setOnline(true);
  settle();
  EXPECT_EQ(connected, 2);
  EXPECT_EQ(entry()["online"], true);
}

TEST_F(HostPresenceTest, ANewSessionIsAnnouncedAtOnce) {
  start(*launch);
  settle();
  const RivuHostLaunchIdentity next = registeredLaunch();
  // Same host but another session id, which makes it a new target: it is written over the live
  // connection, with no drop in between.
  start(next);
  settle();
  EXPECT_EQ(connected, 2);
  EXPECT_EQ(entry()["sessionId"], next.sessionId());
  EXPECT_EQ(entry()["online"], true);
}

TEST_F(HostPresenceTest, StoppingRetiresTheEntryAndDisarmsTheDisconnectWrite) {
  // Before the first start there is nothing to retire, and stopping must neither throw nor log.
  runTask(publisher->stop());
  EXPECT_TRUE(sink->lines().empty());

  start(*launch);
  settle();
  runTask(publisher->stop());
  EXPECT_EQ(entry()["online"], false);
  // Disarmed: what the next session of this host writes is not overwritten by a late drop.
  const Value retired = entry();
  // With the clock moved on, a disconnect write that stamps its time would differ from the retired
  // entry, even though both say offline.
  advance(std::chrono::seconds(5));
  hostRealtime().setOnline(false);
  settle();
  EXPECT_EQ(entry(), retired);
  EXPECT_EQ(connected, 1);
}

TEST_F(HostPresenceTest, AStopWhoseRetirementIsRefusedLeavesTheDisconnectWriteArmed) {
  start(*launch);
  settle();
  // Signed out before the host stopped (a program that quits): the offline write is refused.
  runTask(hostClient->authentication().signOut());
  settle();
  // stop() still ends normally: the refused write goes to the log and not to the caller.
  runTask(publisher->stop());
  ASSERT_FALSE(sink->lines().empty());
  EXPECT_THAT(
      sink->lines().back(),
      HasSubstr("could not retire " + RivuHostPresencePublisher::thisMachine() + "'s presence"));
#ifdef __linux__
  // The log names the machine as what it is.
  EXPECT_EQ(RivuHostPresencePublisher::thisMachine(), "this computer");
#endif
  // The entry does not stay online for good: the connection's end still retires it.
  publisher.reset();
  hostClient.reset();
  settle();
  EXPECT_EQ(entry()["online"], false);
}

TEST_F(HostPresenceTest, ADisposedPublisherNeverWritesAgain) {
  start(*launch);
  settle();
  publisher->dispose();
  settle();
  EXPECT_EQ(entry()["online"], false);
  // After dispose() a start is ignored, and so is the connection that comes back: the entry stays
  // offline and connected is not called again.
  start(*launch);
  hostRealtime().setOnline(false);
  hostRealtime().setOnline(true);
  settle();
  EXPECT_EQ(entry()["online"], false);
  EXPECT_EQ(connected, 1);
}

TEST_F(HostPresenceTest, ARetirementThatOutlivesThePublisherAndItsLogTouchesNeither) {
  // The test owns this log and publisher so that it can destroy them midway. The sink is shared
  // and outlives both, which lets it show whether anything was still logged.
  auto ownLog = std::make_unique<DebugLog>(clock, sink);
  auto own = RivuHostPresencePublisher::create(hostClient->services().realtime, *ownLog);
  own->start(kAccount, *launch, [] {}, [](std::exception_ptr) {});
  settle();
  // Signed out first, so that the retirement fails and would be logged.
  runTask(hostClient->authentication().signOut());
  settle();
  // No settle() may come between here and the two resets: the answer to the retirement has to
  // arrive after both objects are gone.
  own->dispose();
  // The engine goes while the backend still owes the retirement's answer.
  own.reset();
  ownLog.reset();
  settle();
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(HostPresenceTest, APublicationTheRulesRefuseIsLoggedAndReported) {
  // A host this account never enrolled.
  const RivuHostLaunchIdentity stranger(RivuIdentifierGenerator::uuidV4(),
                                        RivuIdentifierGenerator::uuidV4(),
                                        RivuIdentifierGenerator::hostProof());
  start(stranger);
  settle();
  // The refusal reaches the callback once and the log once. connected stays 0 because it reports
  // an accepted entry, not merely a working connection.
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(connected, 0);
  ASSERT_EQ(sink->lines().size(), 1U);
  EXPECT_THAT(sink->lines().front(),
              HasSubstr("Trevix Rivu could not publish " +
                        RivuHostPresencePublisher::thisMachine() + " as reachable: "));
}

TEST_F(HostPresenceTest, OnlyTheHostsOwnAccountWritesItsEntryAsItself) {
  const std::string path = RivuHostPresencePublisher::entryPath(kAccount, launch->hostId());
  // Another account, even a member of the same organization.
  auto other = connectEmbeddedBackend(server, clock, clientOptions());
  runTask(other->authentication().signInWithCustomToken(customToken("someone-else")));
  EXPECT_THAT(
      other->realtime().set(RealtimeReference(path),
                            fromValue(RivuHostPresencePublisher::record(kAccount, *launch, true))),
      FailsWithCode("permission-denied"));
  // The owner, naming another host at this host's place.
  Value misnamed = RivuHostPresencePublisher::record(kAccount, *launch, true);
  // The record is valid but for this field, so the refusal comes from a host id that disagrees
  // with the path.
  misnamed["hostId"] = "another-host";
  EXPECT_THAT(backend->realtime().set(RealtimeReference(path), fromValue(misnamed)),
              FailsWithCode("permission-denied"));
  // One field at a time is refused: the entry is written whole.
  EXPECT_THAT(backend->realtime().set(RealtimeReference(path + "/online"), fromValue(Value(true))),
              FailsWithCode("permission-denied"));
  other.reset();
  settle();
}

TEST(RivuHostReachabilityTest, EntriesDecodeOnlyWithASessionAndABooleanState) {
  const auto decoded = [](const Value& value) { return RivuHostReachability::fromMap(value); };
  // The session id must be non-empty and online a real boolean. The text "true" yields no entry at
  // all rather than a guess at its meaning.
  EXPECT_EQ(decoded(Value{{"sessionId", "s1"}, {"online", "true"}}), std::nullopt);
  EXPECT_EQ(decoded(Value{{"sessionId", ""}, {"online", true}}), std::nullopt);
  EXPECT_EQ(decoded(Value{{"online", true}}), std::nullopt);
  EXPECT_EQ(decoded(Value::array()), std::nullopt);
  EXPECT_EQ(decoded(Value{{"sessionId", "s1"}, {"online", true}}),
            (RivuHostReachability{.sessionId = "s1", .online = true}));
  // The fraction is cut, not rounded: 1500.9 becomes 1500. A time of the wrong type, as in the
  // next check, costs only the time, and the entry still decodes.
  EXPECT_EQ(decoded(Value{{"sessionId", "s1"}, {"online", false}, {"changedAtMillis", 1500.9}})
                ->changedAt,
            Instant::fromMillisecondsSinceEpoch(1500));
  EXPECT_EQ(decoded(Value{{"sessionId", "s1"}, {"online", false}, {"changedAtMillis", "1500"}})
                ->changedAt,
            std::nullopt);
}

TEST(RivuHostReachabilityTest, AnEntryAnswersOnlyForItsOwnSession) {
  const RivuHostReachability online{.sessionId = "s1", .online = true};
  const RivuHostReachability offline{.sessionId = "s1", .online = false};
  // An empty result means that the entry says nothing about that session. For "s2" both
  // isOnlineForSession and isOfflineForSession are therefore false, so "not online" must not be
  // read as "offline".
  EXPECT_EQ(online.onlineForSession(std::nullopt), std::nullopt);
  EXPECT_EQ(online.onlineForSession("s2"), std::nullopt);
  EXPECT_EQ(online.onlineForSession("s1"), true);
  EXPECT_TRUE(online.isOnlineForSession("s1"));
  EXPECT_FALSE(online.isOfflineForSession("s2"));
  EXPECT_FALSE(online.isOnlineForSession("s2"));
  EXPECT_TRUE(offline.isOfflineForSession("s1"));
  EXPECT_FALSE(offline.isOnlineForSession("s1"));
}

}  // namespace
}  // namespace trevix
