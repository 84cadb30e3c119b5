// The window's scope on the embedded backend: signing in builds the account's graph from the
// window's gateways, warm from the client cache when it is the account's own; the graph binds a
// project; another account replaces it; signing out disposes it.

#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/log.h"
#include "gateway/workspace/gateway_scope.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_project_conversation_cache_store.h"
#include "gateway/workspace/rivu_proposal_action_outbox.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/launch/account_image_caches.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/hosts/hosts_provider.h"
#include "shell/launch/account_graph.h"
#include "shell/launch/launch_surface.h"
#include "shell/launch/window_scope.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/settings/sign_out_provider.h"
#include "shell/startup/shell_engine.h"
#include "support/embedded_backend_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;

Value cachedWorkspace() {
  return Value{
      {"selectedProjectId", "p1"},
      {"projects", Value::array({Value{{"id", "p1"}, {"name", "One"}, {"baseBranch", "main"}},
                                 Value{{"id", "p2"}, {"name", "Two"}, {"baseBranch", "main"}}})}};
}

class AccountGraphEndToEndTest : public test::EmbeddedBackendTest {
 protected:
  AccountGraphEndToEndTest() {
    engine->setBackend(backend);
    states.add(Qt::ApplicationActive);
  }

  // The window goes first, and what its disposal launched ends while the backend still exists.
  void TearDown() override {
    window.reset();
    EmbeddedBackendTest::TearDown();
  }

  // What start-up does before the window's tree exists: the launch account, for the user signed
  // in now.
  void startUp() {
    const auto user = backend->authentication().currentUser();
    runTask(engine->bootstrap()->initialize(user ? std::optional(user->uid) : std::nullopt));
    window = WindowScope::create({.engine = engine, .applicationStates = states.stream()});
    flushEvents();
  }

  // Alice used this machine last; her cache holds two projects.
  void aliceWasHere() {
    runTask(preferences->load());
    runTask(preferences->setString(std::string(AuthBootstrap::kAccountIdKey), "alice"));
    runTask(preferences->setBool(std::string(AuthBootstrap::kSetupKey), true));
    runTask(
        preferences->setString(std::string(RivuClientCache::kCacheKey), cachedWorkspace().dump()));
    // Warm conversation caches of hers and of another account on this machine.
    for (const char* account : {"alice", "bob"}) {
      runTask(preferences->setString(RivuProjectConversationCacheStore::cacheKey(account, "p1"),
                                     "{}"));
      runTask(preferences->setStringList(RivuProjectConversationCacheStore::indexKey(account),
                                         {"p1"}));
    }
  }

  // What this device keeps of `account`'s warm conversation caches.
  std::vector<std::string> warmKeysOf(const std::string& account) const {
    std::vector<std::string> keys =
        preferences->keys(RivuProjectConversationCacheStore::cacheKey(account, ""));
    if (preferences->containsKey(RivuProjectConversationCacheStore::indexKey(account))) {
      keys.push_back(RivuProjectConversationCacheStore::indexKey(account));
    }
    return keys;
  }

  std::shared_ptr<EmbeddedPreferencesStore> preferences =
      EmbeddedPreferencesStore::create(":memory:");
  std::shared_ptr<ShellEngine> engine = std::make_shared<ShellEngine>(
      ShellEngine::Services{
          .backendApp = nullptr,
          .preferences = preferences,
          .log = std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>())},
      clock);
  StreamController<Qt::ApplicationState> states{StreamKind::Broadcast};
  std::unique_ptr<WindowScope> window;
};

TEST_F(AccountGraphEndToEndTest, SignedInTheGraphOpensWarmBindsAProjectAndGoesWithTheAccount) {
  aliceWasHere();
  signIn("alice");
  startUp();
  const LaunchSurface& surface = *window->surface();
  EXPECT_EQ(window->session()->state(), AuthStatus::workspace);
  // The account's proposal outbox follows the application's state, to resume on activation.
  EXPECT_TRUE(window->gateways().services().applicationStates);
  ASSERT_NE(window->gateways().get<RivuGateway>()->proposalActions(), nullptr);
  EXPECT_TRUE(states.hasListener());

  const std::shared_ptr<AppAccountBindings> alice = surface.bindings();
  ASSERT_NE(alice, nullptr) << "no graph";
  EXPECT_NE(surface.screen(), LaunchScreen::failure);
  EXPECT_EQ(alice->features()->navigation()->selectedProjectId(), "p1");

  // Her own cache warms her graph; another account starts from nothing.
  const AccountGraphServices services{.bootstrap = engine->bootstrap(),
                                      .clientCache = engine->clientCache()};
  EXPECT_EQ(warmStartSnapshot(services, "alice"), cachedWorkspace());
  EXPECT_EQ(warmStartSnapshot(services, "bob"), Value::object());

  // Choosing another project binds it across the account's providers.
  const std::int64_t before = alice->features()->navigation()->selectionGeneration();
  runTask(alice->features()->navigation()->selectProject("p2"));
  EXPECT_EQ(alice->features()->navigation()->selectedProjectId(), "p2");
  EXPECT_GT(alice->features()->navigation()->selectionGeneration(), before);

  // Bob signs in on the same window: his graph replaces hers.
  signIn("bob");
  flushEvents();
  const std::shared_ptr<AppAccountBindings> bob = surface.bindings();
  ASSERT_NE(bob, nullptr);
  EXPECT_NE(bob, alice);
  // Each account has its own image caches.
  ASSERT_NE(alice->imageCaches(), nullptr);
  ASSERT_NE(bob->imageCaches(), nullptr);
  EXPECT_NE(bob->imageCaches()->attachments, alice->imageCaches()->attachments);
  EXPECT_TRUE(alice->isDisposed());
  EXPECT_FALSE(bob->isDisposed());
  EXPECT_EQ(bob->features()->navigation()->selectedProjectId(), "");

  runTask(backend->authentication().signOut());
  flushEvents();
  EXPECT_EQ(surface.screen(), LaunchScreen::signIn);
  EXPECT_TRUE(bob->isDisposed());
  EXPECT_EQ(surface.bindings(), nullptr);
}

TEST_F(AccountGraphEndToEndTest, SignedOutTheWindowShowsTheSignInPageAndBuildsNothing) {
  startUp();
  EXPECT_EQ(window->surface()->screen(), LaunchScreen::signIn);
  EXPECT_EQ(window->surface()->accountScope().provider(), nullptr);

  signIn("carol");
  flushEvents();
  // A new account: setup and the workspace share the same scope.
  EXPECT_EQ(window->session()->state(), AuthStatus::setup);
  EXPECT_NE(window->surface()->bindings(), nullptr);

  // Signing out disposes the graph while the window stays.
  const std::shared_ptr<AppAccountBindings> carol = window->surface()->bindings();
  runTask(backend->authentication().signOut());
  flushEvents();
  EXPECT_TRUE(carol->isDisposed());
  EXPECT_EQ(window->surface()->screen(), LaunchScreen::signIn);
}

TEST_F(AccountGraphEndToEndTest, SigningInAgainAfterSigningOutWarmsFromTheBackendNotTheCache) {
  aliceWasHere();
  signIn("alice");
  startUp();
  const LaunchSurface& surface = *window->surface();
  const std::shared_ptr<AppAccountBindings> before = surface.bindings();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->features()->navigation()->selectedProjectId(), "p1");

  // The settings sheet's sign-out, over the window's gateway and client cache.
  const std::shared_ptr<RivuGateway> gateway = window->gateways().get<RivuGateway>();
  const auto signOut = SignOutProviderImpl::create({
      .signOut = [gateway]() -> QCoro::Task<void> { co_await gateway->signOut(); },
      .clearAccountCache = surface.clearAccountCacheOf("alice"),
  });
  EXPECT_TRUE(runTask(signOut->signOut()));
  flushEvents();
  EXPECT_EQ(surface.screen(), LaunchScreen::signIn);
  EXPECT_TRUE(before->isDisposed());
  // Nothing of her workspace stays behind, not even what the graph wrote while it went.
  EXPECT_FALSE(preferences->getString(std::string(RivuClientCache::kCacheKey)).has_value());
  EXPECT_FALSE(engine->clientCache()->readAvailable().has_value());
  // Nor her warm conversation caches; another account's stay.
  EXPECT_TRUE(warmKeysOf("alice").empty());
  EXPECT_EQ(warmKeysOf("bob").size(), 2u);

  // Alice again: her graph starts from the backend, which holds no projects of hers.
  signIn("alice");
  flushEvents();
  const std::shared_ptr<AppAccountBindings> after = surface.bindings();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  const AccountGraphServices services{.bootstrap = engine->bootstrap(),
                                      .clientCache = engine->clientCache()};
  EXPECT_EQ(warmStartSnapshot(services, "alice"), Value::object());
  EXPECT_EQ(after->features()->navigation()->selectedProjectId(), "");
  EXPECT_TRUE(after->features()->projects()->projects().empty());
  signOut->dispose();
  // Signed out again, so nothing of her graph outlives the test.
  runTask(backend->authentication().signOut());
  flushEvents();
}

TEST_F(AccountGraphEndToEndTest, TheFailureScreensSignOutClearsWhatTheDeviceKeptOfTheAccount) {
  aliceWasHere();
  signIn("alice");
  startUp();
  LaunchSurface& surface = *window->surface();
  ASSERT_NE(surface.bindings(), nullptr);

  runTask(surface.signOut());
  flushEvents();
  EXPECT_EQ(surface.screen(), LaunchScreen::signIn);
  EXPECT_FALSE(preferences->getString(std::string(RivuClientCache::kCacheKey)).has_value());
  EXPECT_TRUE(warmKeysOf("alice").empty());
  EXPECT_EQ(warmKeysOf("bob").size(), 2u);
}

}  // namespace
}  // namespace trevix
