/*
 * Seeds the preferences with what an earlier launch would have left, then follows how that memory
 * and the signed-in user decide where a person lands. AuthBootstrap reads the seeded keys in
 * initialize, and the session provider on top of it combines them with the user of the fake
 * gateway. Cache, bootstrap and fixture share one preferences object, so a key dropped by the
 * first two is seen as gone through has. Stored keys have to be in place before initialize runs,
 * and the tests of preparation hold or fail the preferences to stop it midway.
 */
#include "base/error.h"
#include "base/value.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "support/fake_auth_gateway.h"
#include "support/gated_preferences.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {
namespace {

using test::runTask;

constexpr std::string_view kWorkspaceCacheKey = RivuClientCache::kCacheKey;

class AuthSessionTest : public ::testing::Test {
 protected:
  // Runs the load and the write to their end, so the key is in place before the next statement of
  // a test.
  void store(std::string_view key, const std::string& value) {
    runTask(preferences->load());
    runTask(preferences->setString(std::string(key), value));
  }
  void storeSetup(bool setup) {
    runTask(preferences->load());
    runTask(preferences->setBool(std::string(AuthBootstrap::kSetupKey), setup));
  }
  void storeCache(const Value& document) { store(kWorkspaceCacheKey, document.dump()); }
  // Asks the preferences themselves, so a test sees what is stored and not what the bootstrap
  // still holds in memory.
  bool has(std::string_view key) const { return preferences->containsKey(key); }

  // The listener counts into the fixture, and setting up a test may already raise the count. Tests
  // that look at notifications set it back to zero just before the step they examine.
  std::shared_ptr<AuthSessionProviderImpl> makeProvider() {
    auto provider = AuthSessionProviderImpl::create(gateway, bootstrap);
    provider->addListener([this] { ++notifications; });
    return provider;
  }

  // The order of these members matters: they are initialized from top to bottom, and the cache and
  // the bootstrap take the preferences made here.
  std::shared_ptr<test::GatedPreferences> preferences = std::make_shared<test::GatedPreferences>();
  std::shared_ptr<RivuClientCache> cache = RivuClientCache::create(preferences);
  std::shared_ptr<AuthBootstrap> bootstrap = std::make_shared<AuthBootstrap>(preferences, cache);
  std::shared_ptr<test::FakeAuthGateway> gateway = std::make_shared<test::FakeAuthGateway>();
  int notifications = 0;
};

TEST_F(AuthSessionTest, LaunchBootstrapCases) {
  const Value twoProjects = {{"projects", Value::array({Value::object(), Value::object()})}};
  const Value noProjects = {{"projects", Value::array()}};
  const Value badProjects = {{"projects", "not a list"}};
  // The fields up to uid are the input and the rest is what must hold after initialize. The
  // expectations are about alice even when bob signs in. An empty cachedProjects means no usable
  // cache gave an answer, while false means a readable cache had an empty project list.
  const struct {
    const char* name;
    std::optional<std::string> storedAccount;
    std::optional<bool> storedSetup;
    std::optional<Value> cacheDocument;
    std::optional<std::string> uid;
    bool setupForAlice;
    std::optional<bool> cachedProjects;
    bool keysKept;
    bool cacheKept;
  } cases[] = {
      {"signed out forgets the launch account", "alice", true, twoProjects, std::nullopt, false,
       std::nullopt, false, false},
      {"another account forgets it too", "alice", true, twoProjects, "bob", false, std::nullopt,
       false, false},
      {"the cache decides over the setup flag", "alice", false, twoProjects, " alice ", true, true,
       true, true},
      {"a cache without projects sends to setup", "alice", true, noProjects, "alice", false, false,
       true, true},
      {"no cache: the setup flag decides", "alice", true, std::nullopt, "alice", true, std::nullopt,
       true, false},
      {"a cache older than the launch keys is adopted", std::nullopt, std::nullopt, twoProjects,
       "alice", true, true, true, true},
      {"a cache that cannot be read is dropped, not fatal", "alice", true, badProjects, "alice",
       true, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case on empty preferences, or keys of the row before would leak in. The cache
    // and the bootstrap are rebuilt with them because the old ones still point to the old
    // preferences.
    preferences = std::make_shared<test::GatedPreferences>();
    cache = RivuClientCache::create(preferences);
    bootstrap = std::make_shared<AuthBootstrap>(preferences, cache);
    if (c.storedAccount) store(AuthBootstrap::kAccountIdKey, *c.storedAccount);
    if (c.storedSetup) storeSetup(*c.storedSetup);
    // The organization goes in only together with an account, so the row about adopting an older
    // cache starts without a single launch key.
    if (c.storedAccount) store(AuthBootstrap::kOrganizationIdKey, "org-1");
    if (c.cacheDocument) storeCache(*c.cacheDocument);

    // The uid may carry spaces: the row with \" alice \" must match the stored \"alice\" and keep
    // its keys.
    runTask(bootstrap->initialize(c.uid));

    EXPECT_EQ(bootstrap->hasSetupFor("alice"), c.setupForAlice);
    // An empty id has no setup, even in the rows where alice does.
    EXPECT_FALSE(bootstrap->hasSetupFor(""));
    EXPECT_EQ(bootstrap->values().cachedProjectsAvailable, c.cachedProjects);
    // In the adoption row no account key was stored, so finding it here means initialize wrote it.
    EXPECT_EQ(has(AuthBootstrap::kAccountIdKey), c.keysKept);
    EXPECT_EQ(has(kWorkspaceCacheKey), c.cacheKept);
    // Ownership goes with the account key and not with the presence of a cache: with no cache
    // stored, alice still owns it.
    EXPECT_EQ(bootstrap->ownsWorkspaceCache("alice"), c.keysKept);
  }
}

TEST_F(AuthSessionTest, RememberingTheOrganizationWritesOnlyChangesAndClearsAnotherAccountsCache) {
  store(AuthBootstrap::kAccountIdKey, "alice");
  store(AuthBootstrap::kOrganizationIdKey, "org-1");
  storeCache({{"projects", Value::array({Value::object()})}});
  gateway->setUser("alice");
  runTask(bootstrap->initialize("alice"));
  auto provider = makeProvider();
  notifications = 0;

  preferences->refuseWrites = true;  // nothing may be written for an unchanged organization
  // With its spaces trimmed this is the organization already stored for alice, so no listener may
  // run.
  provider->rememberOrganization(" org-1 ");
  EXPECT_EQ(notifications, 0);
  preferences->refuseWrites = false;

  // Bob replaces alice: her cache goes, the setup flag is false for him, and her organization is
  // no longer given out.
  runTask(bootstrap->rememberOrganization("bob", "org-2"));
  EXPECT_FALSE(has(kWorkspaceCacheKey));
  EXPECT_EQ(preferences->getString(AuthBootstrap::kAccountIdKey), "bob");
  EXPECT_EQ(preferences->getBool(AuthBootstrap::kSetupKey), false);
  EXPECT_EQ(bootstrap->organizationIdFor("bob"), "org-2");
  EXPECT_EQ(bootstrap->organizationIdFor("alice"), std::nullopt);
}

TEST_F(AuthSessionTest, TheStatusFollowsTheUserAndTheConfirmations) {
  store(AuthBootstrap::kAccountIdKey, "alice");
  storeSetup(true);
  storeCache({{"projects", Value::array({Value::object()})}});
  runTask(bootstrap->initialize("alice"));
  auto provider = makeProvider();
  // Remembered setup is not enough by itself. Until the gateway has a user the status stays at
  // authentication.
  EXPECT_EQ(provider->state(), AuthStatus::authentication);

  gateway->setUser("alice");
  EXPECT_EQ(provider->state(), AuthStatus::workspace);
  EXPECT_EQ(provider->accountId(), "alice");

  // The same account losing its workspace drops its cache.
  provider->confirmSetupRequired();
  EXPECT_EQ(provider->state(), AuthStatus::setup);
  // The status changes within the call, but the cache is removed later, so the test has to wait
  // for the key to go.
  test::spinUntil([this] { return !has(kWorkspaceCacheKey); });
  EXPECT_FALSE(has(kWorkspaceCacheKey));
  provider->confirmWorkspaceAvailable();
  EXPECT_EQ(provider->state(), AuthStatus::workspace);

  gateway->setUser(std::nullopt);
  EXPECT_EQ(provider->state(), AuthStatus::authentication);
  EXPECT_FALSE(provider->accountId());
}

TEST_F(AuthSessionTest, ANewAccountIsHeldForTheNameStep) {
  auto provider = makeProvider();
  // The hold has to come before the sign-in, or the session would already have moved on when the
  // user appears.
  provider->holdForProfileStep();
  notifications = 0;
  gateway->setUser("carol");
  EXPECT_EQ(provider->state(), AuthStatus::authentication);
  EXPECT_EQ(notifications, 0);

  // Letting go publishes the sign-in that was held back, with one notification. Carol has no
  // stored workspace, so she goes to setup.
  provider->releaseProfileStep();
  EXPECT_EQ(provider->state(), AuthStatus::setup);
  EXPECT_EQ(notifications, 1);
}

TEST_F(AuthSessionTest, PreparationIsSingleFlightAndDoneOnce) {
  gateway->setUser("alice");
  auto provider = makeProvider();
  // Closed preferences keep the first preparation waiting, so the second call arrives while it is
  // still running and must be given the same future.
  preferences->close();
  const Future<bool> first = provider->prepareAuthentication();
  const Future<bool> second = provider->prepareAuthentication();
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(provider->isPreparing());
  preferences->open();
  // The future is passed as an argument and not captured, because a coroutine copies its
  // parameters into its own frame while captures stay in the lambda object.
  EXPECT_TRUE(runTask([](Future<bool> f) -> QCoro::Task<bool> { co_return co_await f; }(first)));
  EXPECT_FALSE(provider->isPreparing());

  preferences->close();  // a third call must not reach the preferences
  const Future<bool> third = provider->prepareAuthentication();
  // The result is read without waiting, which needs a finished future, hence the ASSERT.
  ASSERT_TRUE(third.isDone());
  EXPECT_TRUE(third.result());
  preferences->open();
}

TEST_F(AuthSessionTest, ASignOutDuringPreparationCompletesWithFalseAndRecordsNothing) {
  gateway->setUser("alice");
  auto provider = makeProvider();
  preferences->close();
  const Future<bool> preparing = provider->prepareAuthentication();
  // The user leaves while the preparation is still held, so it finds nobody when the preferences
  // open again.
  gateway->setUser(std::nullopt);
  preferences->open();
  EXPECT_FALSE(
      runTask([](Future<bool> f) -> QCoro::Task<bool> { co_return co_await f; }(preparing)));
  // Signing out is no failure to show, in contrast to the failed load in the next test.
  EXPECT_FALSE(provider->preparationFailure());
  EXPECT_EQ(provider->state(), AuthStatus::authentication);
}

TEST_F(AuthSessionTest, AFailedPreparationIsKeptForTheSignInPage) {
  gateway->setUser("alice");
  auto provider = makeProvider();
  // The error is thrown by the load, yet the caller's future ends with false. The reason has to be
  // read from preparationFailure.
  preferences->loadFailure = std::make_exception_ptr(Error("unavailable", "Disk gone."));
  const Future<bool> preparing = provider->prepareAuthentication();
  EXPECT_FALSE(
      runTask([](Future<bool> f) -> QCoro::Task<bool> { co_return co_await f; }(preparing)));
  ASSERT_TRUE(provider->preparationFailure());
  EXPECT_FALSE(provider->isPreparing());
}

}  // namespace
}  // namespace trevix
