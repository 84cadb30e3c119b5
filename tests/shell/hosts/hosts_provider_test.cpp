/*
 * Checks the provider that decides whether this machine hosts or connects to another host, and
 * that stores the decision. Fakes replace local hosting, the account's host streams and the
 * preferences, and the clock moves by hand, so check-in ages and retry delays need no real
 * waiting. A test usually prepares the stored values, creates and starts the provider, pushes
 * hosts through the gateway, and settles so that queued work runs before it looks at the result.
 */
#include "shell/hosts/hosts_provider_impl.h"

#include "base/error.h"
#include "gateway/host/rivu_host_connection_store.h"
#include "gateway/host/rivu_host_mode_store.h"
#include "shell/hosts/host_execution_access.h"
#include "shell/hosts/hosts_gateway.h"
#include "support/gated_preferences.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;
using namespace std::chrono_literals;

// Local hosting that records every switch; a switch may be held until the test answers it.
class RecordingAccess final : public HostExecutionAccess {
 public:
  bool supported() const override { return isSupported; }
  bool running() const override { return isRunning; }
  // The provider must leave the host with this id out of the hosts it lists and connects to, which
  // the test with a mixed host list relies on.
  QCoro::Task<std::string> resolveInstallId() override { co_return "this-machine"; }
  QCoro::Task<void> setEnabled(bool enabled) override {
    // The request is recorded before any wait, so switches also lists the ones that fail later.
    switches.push_back(enabled);
    if (holdSwitches) {
      held.emplace_back();
      // The test answers by index, so held[0] is the first held switch, held[1] the second. A
      // deque keeps the earlier completers in place while later switches add theirs.
      const Future<void> answer = held.back().future();
      co_await answer;
    }
    // Reached only after a successful answer. An error thrown by the wait leaves isRunning as it
    // was.
    isRunning = enabled;
  }

  bool isSupported = true;
  bool isRunning = false;
  bool holdSwitches = false;
  std::vector<bool> switches;
  std::deque<Completer<void>> held;
};

class StreamingHostsGateway final : public HostsGateway {
 public:
  // The mode and connection helpers of the fixture use this same account id. If they differed, the
  // provider would not find what a test stored for it.
  std::string currentAccountId() const override { return "acct"; }
  Stream<std::vector<RivuHostIdentity>> observeCurrentAccountHosts() override {
    return hosts.stream();
  }
  Stream<RivuHostReachabilityMap> observeCurrentAccountHostReachability() override {
    return reachability.stream();
  }
  QCoro::Task<void> refreshCurrentAccountHosts() override {
    // Counted before the refusal, so a failed refresh counts as well.
    ++refreshes;
    if (refuse) throw Error("unavailable", "Down.");
    co_return;
  }
  QCoro::Task<std::vector<RivuHostIdentity>> readCurrentAccountHosts() override { co_return {}; }

  StreamController<std::vector<RivuHostIdentity>> hosts{StreamKind::Broadcast};
  StreamController<RivuHostReachabilityMap> reachability{StreamKind::Broadcast};
  int refreshes = 0;
  bool refuse = false;
};

class HostsProviderTest : public test::ManualClockTest {
 protected:
  // Preferences are loaded first, but the provider is not started, so the caller decides what
  // happens before start.
  std::shared_ptr<HostsProviderImpl> makeProvider() {
    runTask(preferences->load());
    return HostsProviderImpl::create({access, gateway, preferences}, clock);
  }
  // An active host that checked in just now.
  RivuHostIdentity onlineHost(std::string id, std::string platform = "linux") {
    RivuHostIdentity host;
    host.id = std::move(id);
    host.displayName = host.id;
    host.platform = std::move(platform);
    host.status = "active";
    // The session id follows from the host id, so host "h" has "session-h". The reachability cases
    // depend on that pairing.
    host.activeSessionId = "session-" + host.id;
    host.lastSeenAtIso8601 = clock.now().toIso8601();
    return host;
  }
  void storeMode(bool hosting) {
    // Tests call this before makeProvider, so the preferences have to be loaded here too.
    runTask(preferences->load());
    runTask(RivuHostModeStore(preferences, "acct").write(hosting));
  }
  // Reads through a new store over the same preferences, so it shows what was really written and
  // not what the provider remembers.
  std::optional<bool> storedMode() { return RivuHostModeStore(preferences, "acct").read(); }
  std::optional<std::string> storedConnection() {
    return RivuHostConnectionStore(preferences, "acct").read();
  }
  void settle() { test::ManualClockTest::flushEvents(); }

  std::shared_ptr<test::GatedPreferences> preferences = std::make_shared<test::GatedPreferences>();
  std::shared_ptr<RecordingAccess> access = std::make_shared<RecordingAccess>();
  std::shared_ptr<StreamingHostsGateway> gateway = std::make_shared<StreamingHostsGateway>();
};

TEST_F(HostsProviderTest, TheFirstStartWithNothingStoredHostsAndStoresTheChoice) {
  auto provider = makeProvider();
  provider->start();
  settle();
  EXPECT_FALSE(provider->isLoading());
  EXPECT_TRUE(provider->isHosting());
  // Exactly one switch: the start turns hosting on once and does not repeat it after storing the
  // choice.
  EXPECT_EQ(access->switches, std::vector<bool>{true});
  EXPECT_EQ(storedMode(), true);
  EXPECT_FALSE(provider->needsChoice());
}

TEST_F(HostsProviderTest, AClientWithoutAStoredHostConnectsToTheSmallestOtherOnlineHost) {
  storeMode(false);
  auto provider = makeProvider();
  provider->start();
  settle();
  EXPECT_FALSE(provider->isHosting());
  // Starting as a client still switches hosting off explicitly, although it was not running.
  EXPECT_EQ(access->switches, std::vector<bool>{false});
  EXPECT_EQ(storedMode(), false);

  RivuHostIdentity revoked = onlineHost("0-revoked");
  revoked.revokedAtIso8601 = clock.now().toIso8601();
  // Both "0-" ids sort before "a", so picking simply the smallest id would go wrong. Leaving out
  // the revoked host, the iOS device and this machine leaves "b" and "a", and "a" is the smaller.
  gateway->hosts.add({onlineHost("b"), onlineHost("0-tablet", "ios"), revoked,
                      onlineHost("this-machine"), onlineHost("a", "macos")});
  settle();
  EXPECT_EQ(provider->selectedHostId(), "a");
  EXPECT_EQ(storedConnection(), "a");
  ASSERT_TRUE(provider->connectedHost());
  EXPECT_EQ(provider->connectedHost()->id, "a");
  std::vector<std::string> listed;
  for (const auto& host : provider->otherHosts()) listed.push_back(host.id);
  // The list keeps the order in which the hosts arrived; only the automatic choice looks for the
  // smallest id.
  EXPECT_EQ(listed, (std::vector<std::string>{"b", "a"}));
}

TEST_F(HostsProviderTest, SelectionSkipsOfflineHostsAndRollsBackARefusedSave) {
  storeMode(false);
  runTask(RivuHostConnectionStore(preferences, "acct").write("b"));
  auto provider = makeProvider();
  provider->start();
  RivuHostIdentity stale = onlineHost("c");
  // At 121 seconds without a check-in a host is offline, while at 119 it is still online.
  stale.lastSeenAtIso8601 = (clock.now() - 121s).toIso8601();
  gateway->hosts.add({onlineHost("a"), onlineHost("b"), stale});
  settle();
  // A stored host that is online is kept, even though "a" is online too and sorts first.
  EXPECT_EQ(provider->selectedHostId(), "b");

  runTask(provider->selectHost("c"));  // offline: ignored
  EXPECT_EQ(provider->selectedHostId(), "b");

  preferences->refuseWrites = true;
  // The refused write does not escape as an exception. It is kept as the connection failure, and
  // the selection goes back to the stored "b".
  runTask(provider->selectHost("a"));
  EXPECT_EQ(provider->selectedHostId(), "b");
  EXPECT_TRUE(provider->connectionFailure());
  EXPECT_FALSE(provider->isSelectingHost());
}

TEST_F(HostsProviderTest, QuickModeChangesCoalesceIntoTheLastRequest) {
  auto provider = makeProvider();
  provider->start();
  settle();
  // Drops the switch made by the start, so only the changes requested below are compared. Holding
  // begins after it, since a held start would never settle.
  access->switches.clear();
  access->holdSwitches = true;

  // Off, on, off again while the first switch runs: that switch already does the last request.
  auto off = provider->chooseHosting(false);
  // This returns while the first switch is still held: a later request only replaces the wanted
  // mode and leaves the work to the running change.
  runTask(provider->chooseHosting(true));
  // The wanted mode is visible at once, before any switch has finished.
  EXPECT_EQ(provider->hosting(), true);
  runTask(provider->chooseHosting(false));
  EXPECT_EQ(provider->hosting(), false);
  ASSERT_EQ(access->held.size(), 1u);
  access->held[0].complete();
  runTask(std::move(off));
  EXPECT_EQ(access->switches, std::vector<bool>{false});
  EXPECT_EQ(storedMode(), false);

  // Off, then on: the first switch fails, but it was superseded, so it is only logged.
  auto on = provider->chooseHosting(true);
  runTask(provider->chooseHosting(false));
  // Index 0 is the answered switch from the first half, so the switch to on is held at index 1.
  ASSERT_EQ(access->held.size(), 2u);
  access->held[1].completeError(std::make_exception_ptr(Error("busy", "Busy.")));
  settle();
  // After the superseded switch fails, the provider goes on to the last request, which needs a
  // switch of its own.
  ASSERT_EQ(access->held.size(), 3u);
  access->held[2].complete();
  runTask(std::move(on));
  EXPECT_EQ(access->switches, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(provider->hosting(), false);
  EXPECT_EQ(storedMode(), false);
  EXPECT_FALSE(provider->modeFailure());
}

TEST_F(HostsProviderTest, AFailedModeChangeRollsBackAndRetryRepeatsIt) {
  auto provider = makeProvider();
  provider->start();
  settle();
  preferences->refuseWrites = true;
  // The switch itself works and the save after it fails, so undoing the change means both
  // restoring the mode and turning hosting on again.
  runTask(provider->chooseHosting(false));
  EXPECT_TRUE(provider->modeFailure());
  EXPECT_EQ(provider->hosting(), true);
  EXPECT_TRUE(access->isRunning);  // switched back

  preferences->refuseWrites = false;
  // The retry takes no argument; the provider has to remember that the failed request was to stop
  // hosting.
  runTask(provider->retry());
  EXPECT_FALSE(provider->modeFailure());
  EXPECT_EQ(provider->hosting(), false);
  EXPECT_EQ(storedMode(), false);
}

TEST_F(HostsProviderTest, OnlineFollowsTheSessionsReachabilityElseTheLastCheckIn) {
  auto provider = makeProvider();
  provider->start();
  RivuHostIdentity host = onlineHost("h");
  // An entry for the host's current session overrides the check-in both ways: 121 seconds with
  // true is online, 0 seconds with false is offline. An entry for another session does not count,
  // so the last case stays offline at 121 seconds.
  const struct {
    std::chrono::seconds lastSeen;
    std::optional<RivuHostReachability> entry;
    bool online;
  } cases[] = {
      {119s, std::nullopt, true},
      {121s, std::nullopt, false},
      {121s, RivuHostReachability{"session-h", true, {}}, true},
      {0s, RivuHostReachability{"session-h", false, {}}, false},
      {121s, RivuHostReachability{"older-session", true, {}}, false},
  };
  for (const auto& c : cases) {
    host.lastSeenAtIso8601 = (clock.now() - c.lastSeen).toIso8601();
    RivuHostReachabilityMap map;
    if (c.entry) map["h"] = *c.entry;
    // There is no settle before the question, so the provider has to take in the map while add
    // runs. Sending an empty map also clears the entry of an earlier case.
    gateway->reachability.add(map);
    EXPECT_EQ(provider->isOnline(host), c.online) << c.lastSeen.count();
  }
  host.sessionEligible = false;
  EXPECT_FALSE(provider->isOnline(host));
}

TEST_F(HostsProviderTest, ADiscoveryRetryStaysBusyForASecondEvenWhenItFailsAtOnce) {
  auto provider = makeProvider();
  provider->start();
  settle();
  gateway->refuse = true;
  auto retrying = provider->retryDiscovery();
  settle();
  EXPECT_TRUE(provider->isRetryingDiscovery());
  // The failure is already visible while the retry still counts as busy, so the minimum time
  // delays only the end of the busy state.
  EXPECT_TRUE(provider->discoveryFailure());
  advance(1s);
  runTask(std::move(retrying));
  EXPECT_FALSE(provider->isRetryingDiscovery());
  // Counts every refresh since the provider was created, so it also shows that the start made
  // none.
  EXPECT_EQ(gateway->refreshes, 1);
}

}  // namespace
}  // namespace trevix
