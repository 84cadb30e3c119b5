/*
 * Follows the objects of one signed-in account from being built and started to being disposed, and
 * the way they react to each other in between. The factories hand out recording fakes that write
 * to one journal, and they keep the fakes and the access objects in the fixture. A test can so
 * change a fake, notify its listeners and compare the journal. The journal is shared by the whole
 * graph, so tests clear it or mark a place in it before the step they examine. The last two tests
 * go through AccountProviderImpl, which holds either the bindings or the failure of building them.
 */
#include "shell/bindings/app_account_bindings.h"

#include "base/channels/channel_hub.h"
#include "base/error.h"
#include "gateway/workspace/rivu_release_gateway.h"
#include "shell/adapters/preview_launch_adapter.h"
#include "shell/features/agent_session_provider.h"
#include "shell/hosts/host_execution_access.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/updates/foundation_update_controller.h"
#include "shell/updates/update_bridge.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/recording_feature_graph.h"
#include "support/recording_host_actions.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A release gateway that has no policy yet.
class SilentReleaseGateway final : public RivuReleaseGateway {
 public:
  // Nothing is ever added to the controller, so a listener waits without getting a value.
  Stream<std::optional<RivuAppReleasePolicy>> observeMacPolicy(std::string) override {
    return m_policies.stream();
  }

 private:
  StreamController<std::optional<RivuAppReleasePolicy>> m_policies{StreamKind::Broadcast};
};

class AppAccountBindingsTest : public test::ManualClockTest {
 protected:
  // The graph of `accountId`, journaled with that id after each name.
  AppAccountFactories factories(bool canRunLocalWorker) {
    AppAccountFactories made;
    made.canRunLocalWorker = canRunLocalWorker;
    made.currentAccountId = [this] {
      // Decided when the bindings ask and not when the factories are made, so a test can clear
      // signedIn and have the build itself fail.
      if (!signedIn) throw Error("sign-in-required", "Nobody is signed in.");
      return std::string("account-1");
    };
    made.organizationIdForSetup = [] { return std::optional<std::string>("org-1"); };
    // No native side answers on this hub, so the first question of the update controller ends in a
    // failure that a test can wait for.
    made.updateBridge = [this] { return std::make_shared<UpdateBridge>(hub, clock); };
    made.coordinator = [this](std::string accountId, std::shared_ptr<AgentVersionAccess>) {
      coordinatorAccount = accountId;
      return std::make_shared<test::RecordingCoordinator>(graph.journal);
    };
    made.updates = [this](std::shared_ptr<UpdateBridge> bridge,
                          std::shared_ptr<UpdateHostActions> actions) {
      // The update controller is the real one and knows nothing of the journal, so its factory
      // writes the entry. The recording fakes write their own.
      graph.journal->push_back("create updates");
      updates =
          FoundationUpdateController::create({.bridge = std::move(bridge),
                                              .actions = std::move(actions),
                                              .releases = std::make_shared<SilentReleaseGateway>()},
                                             clock);
      return updates;
    };
    made.setup = [this](AppAccountFactories::SetupInputs inputs) {
      // Kept so that a test can see which organization and which permission for local work reached
      // setup.
      setupInputs = inputs;
      setup = std::make_shared<test::RecordingProjectSetup>(graph.journal);
      return setup;
    };
    made.agentSession = [this](AppAccountFactories::SessionInputs inputs) {
      // The session fake gets the coordinator it was offered, and tests read from it whether there
      // was one.
      session = std::make_shared<test::RecordingAgentSession>(graph.journal, inputs.availability,
                                                              inputs.coordinator);
      return session;
    };
    made.hosts = [this](std::shared_ptr<HostExecutionAccess> access) {
      // The access object comes from the bindings themselves. Keeping it lets a test ask the same
      // questions that the hosts would.
      hostAccess = std::move(access);
      hosts = std::make_shared<test::RecordingHosts>(graph.journal);
      return hosts;
    };
    made.previewLaunch = [this](std::string, std::shared_ptr<PreviewLaunchAccess> access) {
      // Kept for the same reason: the preview tests call the bindings through it, as a preview
      // launch would.
      previewAccess = std::move(access);
      return std::make_shared<test::RecordingPreviewLaunch>(graph.journal);
    };
    return made;
  }

  std::shared_ptr<AppAccountBindings> build(bool canRunLocalWorker) {
    auto features =
        AppFeatureBindings::fromCache("account-1", Value::object(), nullptr, graph.factories());
    // Building the features writes to the journal too. Clearing it here leaves the entries of the
    // account's own objects, so the expected lists can be exact.
    graph.journal->clear();
    return AppAccountBindings::create(std::move(features), factories(canRunLocalWorker));
  }

  ChannelHub hub;
  test::RecordingFeatureGraph graph;
  bool signedIn = true;
  // The members from here on are filled by the factories during build and are empty or null before
  // it. A second build replaces them.
  std::string coordinatorAccount;
  std::shared_ptr<FoundationUpdateController> updates;
  AppAccountFactories::SetupInputs setupInputs;
  std::shared_ptr<test::RecordingProjectSetup> setup;
  std::shared_ptr<test::RecordingAgentSession> session;
  std::shared_ptr<HostExecutionAccess> hostAccess;
  std::shared_ptr<PreviewLaunchAccess> previewAccess;
  std::shared_ptr<test::RecordingHosts> hosts;
};

TEST_F(AppAccountBindingsTest, BuildsStartsAndDisposesTheAccountInItsOrders) {
  const auto account = build(true);
  // The lists are compared whole, so an object made twice, left out or made in another place fails
  // the test.
  EXPECT_EQ(*graph.journal, (std::vector<std::string>{"create coordinator", "create updates",
                                                      "create setup", "create agentSession",
                                                      "create hosts", "create previewLaunch"}));
  EXPECT_EQ(coordinatorAccount, "account-1");
  EXPECT_EQ(setupInputs.organizationId, "org-1");
  EXPECT_TRUE(setupInputs.canRunLocalWorker);
  EXPECT_NE(session->coordinator(), nullptr);
  EXPECT_TRUE(hostAccess->supported());

  graph.journal->clear();
  // The agent session and the hosts start before setup, and the features projects and
  // notifications come after the account's own objects.
  account->start();
  EXPECT_EQ(*graph.journal,
            (std::vector<std::string>{"start agentSession", "start hosts", "start setup",
                                      "start projects", "start notifications"}));
  // The update controller started last: it asked the native side, which this engine lacks.
  flushEvents();
  // The failure arrives through the event loop, which is why the events are flushed first. Its
  // text names the bridge and so proves that the controller was started.
  ASSERT_TRUE(updates->snapshot().failure.has_value());
  EXPECT_THAT(*updates->snapshot().failure, HasSubstr("update bridge"));

  graph.journal->clear();
  // The account's own objects go first and the features they work on follow, with previewResources
  // at the very end.
  account->dispose();
  EXPECT_EQ(*graph.journal,
            (std::vector<std::string>{
                "dispose hosts", "close previewLaunch", "dispose agentSession", "dispose setup",
                "dispose notifications", "dispose ticketSelection", "dispose chat",
                "dispose composerDrafts", "dispose sketchWorkspace", "dispose sketches",
                "dispose tickets", "dispose agents", "dispose projects", "dispose preferences",
                "dispose previewResources"}));
  // The real controller leaves no entry in the journal when it is disposed, so it is asked
  // directly.
  EXPECT_TRUE(updates->isDisposed());
}

TEST_F(AppAccountBindingsTest, AProcessThatMayNotRunLocalWorkHasNoHostSide) {
  const auto account = build(false);
  // The coordinator and the update controller are not made at all, while setup, session, hosts and
  // previews still are.
  EXPECT_EQ(*graph.journal, (std::vector<std::string>{"create setup", "create agentSession",
                                                      "create hosts", "create previewLaunch"}));
  EXPECT_EQ(account->updates(), nullptr);
  EXPECT_EQ(session->coordinator(), nullptr);
  EXPECT_FALSE(hostAccess->supported());
  EXPECT_FALSE(account->projectExecution()->runsLocally());
  // Starting and disposing have to work with no coordinator and no update controller present.
  account->start();
  account->dispose();
}

TEST_F(AppAccountBindingsTest, HostChangesRefreshAttachmentsOnlyWhenHostingFlips) {
  const auto account = build(true);
  // The fake hosts are changed in silence. The bindings learn of it through the notifications
  // below.
  hosts->available = {RivuHostIdentity{.id = "mac-2"}};
  hosts->selected = "mac-2";
  graph.journal->clear();

  hosts->notifyListeners();  // the first change always refreshes
  // Hosting is still false as in the first change, so this one must not refresh.
  hosts->notifyListeners();
  // The flip alone does nothing. It takes effect with the next notification of the hosts.
  session->hosting = true;
  hosts->notifyListeners();

  // Three notifications give two refreshes: the first one, and the third where hosting went from
  // false to true.
  EXPECT_EQ(*graph.journal,
            (std::vector<std::string>{"refreshAttachments setup", "refreshAttachments setup"}));
  // Connecting is not tied to the flip: it is asked for on all three changes.
  EXPECT_EQ(hosts->connects, 3);
  EXPECT_EQ(graph.agents->calls.back(), "reconcileHostConnection(none,mac-2,true)");
  // The 1 is the number of hosts in available.
  EXPECT_THAT(graph.agents->calls, Contains("reconcileAvailableHosts(1)"));
  EXPECT_TRUE(account->projectExecution()->runsLocally());
  EXPECT_TRUE(account->projectExecution()->canConfigureFolders());
  account->dispose();
}

TEST_F(AppAccountBindingsTest, PreviewsLaunchHereOnlyWhileThisMacHosts) {
  const auto account = build(true);
  // The cast is valid because the factory above makes a RecordingCoordinator. Another type there
  // would make it undefined behaviour.
  auto& coordinator = static_cast<test::RecordingCoordinator&>(*session->coordinator());
  coordinator.identity = RivuHostLaunchIdentity("mac-1", "session-1", "proof");

  // The coordinator already has an identity, but it is not given out while the session is not
  // hosting.
  EXPECT_FALSE(previewAccess->canRunLocalWorker());
  EXPECT_FALSE(previewAccess->identity().has_value());
  session->hosting = true;
  EXPECT_TRUE(previewAccess->canRunLocalWorker());
  ASSERT_TRUE(previewAccess->identity().has_value());
  EXPECT_EQ(previewAccess->identity()->sessionId(), "session-1");
  // Compares addresses, since previews have to steer the navigation of this account and not a
  // copy.
  EXPECT_EQ(&previewAccess->navigation(), account->features()->navigation().get());

  bool ran = false;
  graph.journal->clear();
  // The work runs through the coordinator's reservation, and the journal shows that its label was
  // passed on.
  test::runTask(previewAccess->exclusive(
      [&ran]() -> QCoro::Task<void> {
        ran = true;
        co_return;
      },
      "preview launch"));
  EXPECT_TRUE(ran);
  EXPECT_EQ(*graph.journal, std::vector<std::string>{"exclusive(preview launch) coordinator"});
  // An empty project and repository give an empty icon and no error.
  EXPECT_TRUE(test::runTask(previewAccess->projectIcon(RivuProject{}, RivuRepository{})).empty());
  account->dispose();
}

TEST_F(AppAccountBindingsTest, WithoutAHostSidePreviewsNeverClaimTheSourceReservation) {
  const auto account = build(false);
  // Hosting is switched on to show that it is not enough: without a coordinator there is still no
  // identity to give out.
  session->hosting = true;
  EXPECT_FALSE(previewAccess->identity().has_value());
  bool ran = false;
  // The call fails with a code that callers can tell apart, and the work is not run without a
  // reservation.
  EXPECT_THAT(previewAccess->exclusive(
                  [&ran]() -> QCoro::Task<void> {
                    ran = true;
                    co_return;
                  },
                  "preview launch"),
              test::FailsWithCode("unsupported"));
  EXPECT_FALSE(ran);
  account->dispose();
}

TEST_F(AppAccountBindingsTest, AnAccountSwitchBuildsTheNewGraphBeforeDisposingTheOld) {
  auto provider = std::make_shared<AccountProviderImpl>([this] { return build(false); });
  ASSERT_NE(provider->bindings(), nullptr);
  // A marker in the journal. What follows it belongs to the switch and not to the first build.
  graph.journal->push_back("-- switch --");

  test::RecordingFeatureGraph next;
  const auto replacement = std::make_shared<AccountProviderImpl>([&] {
    // The new graph writes to the journal of the old one, as the order of the two can be read only
    // from a single list. It is not made through build, which would clear the journal and the
    // marker with it.
    next.journal = graph.journal;
    auto features =
        AppFeatureBindings::fromCache("account-2", Value::object(), nullptr, next.factories());
    return AppAccountBindings::create(std::move(features), factories(false));
  });
  provider->dispose();

  const auto& journal = *graph.journal;
  const auto switched = std::find(journal.begin(), journal.end(), "-- switch --");
  // Both searches begin at the marker. The first entry stands for building the features of
  // account-2, the second for the end of account-1.
  const auto builtNew = std::find(switched, journal.end(), "create composerDrafts");
  const auto disposedOld = std::find(switched, journal.end(), "dispose hosts");
  ASSERT_NE(builtNew, journal.end());
  ASSERT_NE(disposedOld, journal.end());
  // The iterators point into one vector, so the smaller one is the earlier entry.
  EXPECT_LT(builtNew, disposedOld);
  EXPECT_NE(replacement->bindings(), nullptr);
  replacement->dispose();
}

TEST_F(AppAccountBindingsTest, AFailedBuildIsTheAccountsLoadFailure) {
  // With nobody signed in, currentAccountId throws in the middle of the build.
  signedIn = false;
  const auto provider = std::make_shared<AccountProviderImpl>([this] { return build(true); });
  // The exception does not leave the constructor. It is kept as the failure, and the bindings stay
  // null.
  EXPECT_EQ(provider->bindings(), nullptr);
  ASSERT_NE(provider->failure(), nullptr);
  // The stored exception is thrown again so that its code can be checked: it must be the original
  // one.
  EXPECT_THAT([&] { std::rethrow_exception(provider->failure()); },
              test::ThrowsCode("sign-in-required"));
  // Disposing has to work for a provider that never got any bindings.
  provider->dispose();
}

}  // namespace
}  // namespace trevix
