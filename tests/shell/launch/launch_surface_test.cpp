/*
 * Checks how a launch surface turns the session's state, the account graph and the providers'
 * notifications into one screen. The rules are first checked as a table through launchScreenOf;
 * the fixture tests then change the session, a provider or the application state and read the
 * surface back. What happened in between is read from shared fixture members: journal lists graph
 * builds, shown collects screens, and graphFault makes a build fail. These carry over from step to
 * step within a test, so a list is cleared before a step that is measured on its own.
 */
#include "shell/launch/launch_surface.h"

#include "shell/bindings/app_account_bindings.h"
#include "support/launch_test_graphs.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;

class LaunchSurfaceTest : public ::testing::Test, public test::LaunchTestGraphs {};

// The rows fix an order of precedence. Signed out wins even with bindings and a failure set;
// failure wins over loading, since its row has no bindings either; the host choice wins over a
// selected project. With bindings and neither gate, setup and workspace both give the workspace
// screen.
TEST(LaunchScreenRules, StateToScreenTable) {
  const struct {
    const char* name;
    LaunchInputs inputs;
    LaunchScreen expected;
  } cases[] = {
      {"signed out", {.state = AuthStatus::authentication}, LaunchScreen::signIn},
      {"signed out whatever the rest says",
       {.state = AuthStatus::authentication, .hasBindings = true, .hasFailure = true},
       LaunchScreen::signIn},
      {"setup, graph still building", {.state = AuthStatus::setup}, LaunchScreen::loading},
      {"workspace, graph still building", {.state = AuthStatus::workspace}, LaunchScreen::loading},
      {"graph failure",
       {.state = AuthStatus::workspace, .hasFailure = true},
       LaunchScreen::failure},
      {"host gate before the project gate",
       {.state = AuthStatus::setup,
        .hasBindings = true,
        .needsHostChoice = true,
        .hasBackendProject = true},
       LaunchScreen::hostEntry},
      {"project selected",
       {.state = AuthStatus::workspace, .hasBindings = true, .hasBackendProject = true},
       LaunchScreen::projectGate},
      {"setup shows the same workspace",
       {.state = AuthStatus::setup, .hasBindings = true},
       LaunchScreen::workspace},
      {"workspace", {.state = AuthStatus::workspace, .hasBindings = true}, LaunchScreen::workspace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launchScreenOf(c.inputs), c.expected);
  }
}

TEST_F(LaunchSurfaceTest, FollowsTheSessionOntoTheAccountScope) {
  const auto surface = makeSurface();
  EXPECT_EQ(surface->screen(), LaunchScreen::signIn);

  // Preparing a sign-in keeps the sign-in page and builds nothing.
  session->m_preparing = true;
  session->set(AuthStatus::authentication, std::nullopt);
  EXPECT_EQ(surface->screen(), LaunchScreen::signIn);
  EXPECT_TRUE(journal.empty());

  session->m_preparing = false;
  session->set(AuthStatus::setup, "alice");
  EXPECT_EQ(surface->screen(), LaunchScreen::workspace);
  // Held here so the graph can still be compared, and asked whether it is disposed, after the
  // surface has let it go.
  const auto first = latest("alice").bindings;

  // setup and workspace share one account scope: the graph stays.
  session->set(AuthStatus::workspace, "alice");
  EXPECT_EQ(surface->bindings(), first);
  EXPECT_EQ(journal, (std::vector<std::string>{"build alice"}));

  // The gates follow the account's providers as they notify.
  latest("alice").hosts->choiceNeeded = true;
  latest("alice").hosts->notifyListeners();
  EXPECT_EQ(surface->screen(), LaunchScreen::hostEntry);
  // This change is not notified by itself. The setup notification below must make the surface read
  // the host state again too, because a choice still taken as needed would keep hostEntry ahead of
  // projectGate.
  latest("alice").hosts->choiceNeeded = false;
  latest("alice").setup->selectedProject = RivuProject{.id = "p1", .name = "One"};
  latest("alice").setup->notifyListeners();
  EXPECT_EQ(surface->screen(), LaunchScreen::projectGate);

  session->set(AuthStatus::authentication, std::nullopt);
  EXPECT_EQ(surface->screen(), LaunchScreen::signIn);
  EXPECT_TRUE(first->isDisposed());
  EXPECT_EQ(surface->bindings(), nullptr);
}

TEST_F(LaunchSurfaceTest, AnAccountSwitchBuildsTheNewGraphBeforeDisposingTheOld) {
  const auto surface = makeSurface();
  session->set(AuthStatus::workspace, "alice");
  const auto alice = latest("alice").bindings;
  journal.clear();
  session->set(AuthStatus::workspace, "bob");
  // Both entries come from the single session change above: alice's graph was still undisposed
  // when bob's was built, and it is disposed by the time set returns.
  EXPECT_EQ(journal, (std::vector<std::string>{"build bob", "alice still standing"}));
  EXPECT_TRUE(alice->isDisposed());
  EXPECT_FALSE(latest("bob").bindings->isDisposed());
  EXPECT_EQ(surface->bindings(), latest("bob").bindings);

  // A notification of the old account's providers no longer moves the window.
  shown.clear();
  // With a listener still attached, this would move the window to hostEntry, as it does for a
  // current account.
  latest("alice").hosts->choiceNeeded = true;
  latest("alice").hosts->notifyListeners();
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(surface->screen(), LaunchScreen::workspace);
}

TEST_F(LaunchSurfaceTest, AFailedGraphOffersRetryAndSignOut) {
  const auto surface = makeSurface();
  // Set before the session changes, because the build is attempted during set itself.
  graphFault = true;
  session->set(AuthStatus::workspace, "alice");
  EXPECT_EQ(surface->screen(), LaunchScreen::failure);
  EXPECT_TRUE(surface->failure());

  // Later notifications of the session keep the failure: nothing retries on its own.
  session->set(AuthStatus::setup, "alice");
  EXPECT_EQ(surface->screen(), LaunchScreen::failure);
  EXPECT_EQ(journal, (std::vector<std::string>{"build alice"}));

  // Retrying while the fault lasts fails again; once it clears, the workspace shows.
  surface->retry();
  EXPECT_EQ(surface->screen(), LaunchScreen::failure);
  graphFault = false;
  surface->retry();
  EXPECT_EQ(surface->screen(), LaunchScreen::workspace);
  // A failed build is journalled as well, so the entries count attempts: the first sign-in, the
  // retry under the fault and the retry that succeeds.
  EXPECT_EQ(journal, (std::vector<std::string>{"build alice", "build alice", "build alice"}));
  EXPECT_FALSE(surface->failure());

  // Retry means nothing once a graph stands.
  surface->retry();
  EXPECT_EQ(journal.size(), 3U);

  // Signing out from a failure shows the sign-in page.
  graphFault = true;
  // Alice's graph is standing here, so this also covers a switch whose build fails: the failure
  // screen replaces her workspace.
  session->set(AuthStatus::workspace, "bob");
  EXPECT_EQ(surface->screen(), LaunchScreen::failure);
  runTask(surface->signOut());
  EXPECT_EQ(surface->screen(), LaunchScreen::signIn);
  EXPECT_EQ(surface->accountScope().provider(), nullptr);
}


TEST_F(LaunchSurfaceTest, TheAccountFeaturesFollowProjectSetupAndTheForeground) {
  const auto surface = makeSurface();
  session->set(AuthStatus::workspace, "alice");
  ASSERT_NE(surface->features(), nullptr);
  // This reference is used only while alice is signed in; after the sign-out below the test asks
  // the surface again and expects null.
  const AccountFeatures& features = *surface->features();
  test::LaunchTestGraph& graph = latest("alice");
  const auto& notes = *graph.features.journal;
  // Searched for rather than compared with the whole list, so other start-up notes and their order
  // do not matter.
  EXPECT_NE(std::find(notes.begin(), notes.end(), "start notifications"), notes.end());
  // No update controller in a graph that may not install updates.
  EXPECT_FALSE(features.showsUpdateBanner());
  EXPECT_FALSE(features.showsDataNotice());
  EXPECT_FALSE(features.gatesRepository());

  // Both fields change before the one notification, so the surface is expected to show projectGate
  // exactly once.
  graph.setup->dataUnavailable = true;
  graph.setup->selectedProject = RivuProject{.id = "p1", .name = "One"};
  shown.clear();
  graph.setup->notifyListeners();
  EXPECT_TRUE(features.showsDataNotice());
  EXPECT_TRUE(features.gatesRepository());
  EXPECT_EQ(shown, (std::vector<LaunchScreen>{LaunchScreen::projectGate}));

  // Only a return to the foreground refreshes: staying active does not.
  graph.features.journal->clear();
  applicationStates.add(Qt::ApplicationActive);
  EXPECT_TRUE(graph.features.journal->empty());
  applicationStates.add(Qt::ApplicationInactive);
  applicationStates.add(Qt::ApplicationActive);
  // Comparing the whole list shows that one Inactive to Active round calls each of the two
  // providers once, notifications first, and that Inactive adds no note of its own.
  EXPECT_EQ(*graph.features.journal, (std::vector<std::string>{"handleAppResumed notifications",
                                                               "refreshAttachments setup"}));

  // Signed out, the features go with the graph and hear the application no more.
  session->set(AuthStatus::authentication, std::nullopt);
  EXPECT_EQ(surface->features(), nullptr);
  // Cleared after the sign-out, so notes made during disposal do not count. The same Inactive to
  // Active round that gave two notes before must now give none.
  graph.features.journal->clear();
  applicationStates.add(Qt::ApplicationInactive);
  applicationStates.add(Qt::ApplicationActive);
  EXPECT_TRUE(graph.features.journal->empty());
}

}  // namespace
}  // namespace trevix
