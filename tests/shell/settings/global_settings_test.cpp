/*
 * Tests the decisions behind the settings screen, the notification rows, the update banner and
 * sign-out. The first three are plain functions, checked mostly against tables of inputs and
 * expected results. Sign-out has state, so its tests share a fixture that builds a provider from a
 * local backend coroutine and a real client cache over test preferences. A test steers that
 * coroutine through the fixture's gate and fault flag, drives tasks to their end with runTask, and
 * then checks the provider, the cache and the number of backend calls.
 */
#include "base/async/future.h"
#include "base/error.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "shell/notifications/notification_settings_rows.h"
#include "shell/settings/global_settings_rules.h"
#include "shell/settings/sign_out_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/updates/update_banner.h"
#include "support/gated_preferences.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace trevix {
namespace {

using test::runTask;

// "(none)" stands for an absent footer, so the case without a failure fits in the same table as
// the expected prefixes.
std::string settingsTextOf(const std::optional<StringValue>& value) {
  return value ? value->resolve(AppStringResolver()) : std::string("(none)");
}

TEST(GlobalSettingsRules, TheFooterPrefersThePreferencesFailure) {
  // Both errors carry the same code, so the expected opening sentence depends on which argument is
  // set, not on the code.
  const auto saved = std::make_exception_ptr(Error("unavailable", "The store is away."));
  const auto agent = std::make_exception_ptr(Error("unavailable", "The host is away."));
  const struct {
    const char* name;
    std::exception_ptr preferences;
    std::exception_ptr agentAction;
    const char* startsWith;
  } cases[] = {
      {"neither", nullptr, nullptr, "(none)"},
      {"both", saved, agent, "Settings could not be saved, so the change was undone. "},
      {"preferences only", saved, nullptr, "Settings could not be saved"},
      {"agent action only", nullptr, agent, "The agent action could not be completed. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = settingsTextOf(settingsFailureFooterOf(c.preferences, c.agentAction));
    // With a start of 0, rfind can match only at the beginning, so this is a starts-with check
    // that leaves the rest of the footer open.
    EXPECT_EQ(text.rfind(c.startsWith, 0), 0U) << text;
  }
}

// The project order appears from a count of two upwards; the checks at 1 and 2 pin both sides of
// that limit.
TEST(GlobalSettingsRules, ProjectOrderAndAgentAvailability) {
  EXPECT_FALSE(settingsShowsProjectOrder(0));
  EXPECT_FALSE(settingsShowsProjectOrder(1));
  EXPECT_TRUE(settingsShowsProjectOrder(2));

  // Hosting or a connected host is enough alone, but loading overrides a connected host and a mode
  // change overrides hosting. Fields not named in a row keep their defaults, and with all of them
  // at their defaults the settings are unavailable.
  const struct {
    const char* name;
    HostAvailabilityInputs hosts;
    bool available;
  } cases[] = {
      {"nothing", {}, false},
      {"hosting", {.isHosting = true}, true},
      {"connected", {.hasConnectedHost = true}, true},
      {"loading while connected", {.isLoading = true, .hasConnectedHost = true}, false},
      {"changing mode while hosting", {.isChangingMode = true, .isHosting = true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(agentSettingsAvailable(c.hosts), c.available) << c.name;
}

TEST(NotificationSettingsRules, RowsActionsAndVisibilityByState) {
  using S = RivuNotificationRegistrationState;
  // The denied state appears twice because its action also depends on `supported`: with support
  // the row offers "Open Settings", without it the same text stands with no action. An empty
  // actionLabel marks a row without an action and is not compared.
  const struct {
    S state;
    bool supported;
    bool rowShown;
    const char* text;
    NotificationRowAction action;
    const char* actionLabel;
  } cases[] = {
      {S::registering, true, false, "Enabled on this device", NotificationRowAction::none, ""},
      {S::registered, true, false, "Enabled on this device", NotificationRowAction::none, ""},
      {S::disabled, true, false, "Off on this device", NotificationRowAction::none, ""},
      {S::notDetermined, true, true, "Turn on to allow notifications", NotificationRowAction::none,
       ""},
      {S::denied, true, true, "Notifications are blocked for this app",
       NotificationRowAction::openSettings, "Open Settings"},
      {S::denied, false, true, "Notifications are blocked for this app",
       NotificationRowAction::none, ""},
      {S::tokenUnavailable, true, true, "Connecting notifications…",
       NotificationRowAction::retry, "Try again"},
      {S::unavailable, true, true, "Notifications are temporarily unavailable",
       NotificationRowAction::retry, "Try again"},
      {S::unsupported, false, true, "Notifications are unavailable on this platform",
       NotificationRowAction::none, ""},
  };
  for (const auto& c : cases) {
    // The suffix tells the two denied rows apart in a failure message.
    SCOPED_TRACE(std::string(enumName(c.state)) + (c.supported ? " supported" : ""));
    EXPECT_EQ(notificationSectionShowsRow(c.state), c.rowShown);
    // The text is checked even for states whose row is hidden, so registering, registered and
    // disabled must still map to a status text.
    const NotificationStatusRow row = notificationStatusRowOf(c.state);
    EXPECT_EQ(localized(row.text).resolve(AppStringResolver()), c.text);
    // The action takes two steps: the state and platform support give the available actions, then
    // those are reduced to the one the row shows.
    const NotificationRowAction action =
        notificationRowActionOf(notificationRowActionsFor(c.state, c.supported));
    EXPECT_EQ(action, c.action);
    // The label is asked for only when there is an action, so this test sets no rule for the label
    // of a state without one.
    if (action != NotificationRowAction::none) {
      EXPECT_EQ(localized(notificationRowActionLabel(c.state)).resolve(AppStringResolver()),
                c.actionLabel);
    }
  }
  EXPECT_EQ(notificationStatusRowOf(S::denied).colour, NotificationRowColour::blocked);
  EXPECT_EQ(notificationStatusRowOf(S::registered).colour, NotificationRowColour::accent);
}

TEST(UpdateBannerRules, WhatTheBannerShows) {
  RivuAppReleasePolicy policy;
  policy.platform = "macos";
  policy.latestVersion = "2.0.0";
  policy.latestBuildNumber = "200";
  policy.updateFeedUrl = "https://updates.example/feed.xml";
  // The native side agrees with the policy on version, build number and feed URL. The cases below
  // start from this match, so their results depend on requirement, phase, policy and coordination
  // alone.
  UpdateSnapshot matching;
  matching.bridgeAvailable = true;
  matching.updateVersion = "2.0.0";
  matching.updateBuildNumber = "200";
  matching.updateChannel = "stable";
  matching.feedUrl = "https://updates.example/feed.xml";
  // Copies `matching` and then sets the phase, so a case cannot affect the next one. Without a
  // policy the snapshot's policy field stays at its default.
  const auto snapshotOf = [&](UpdateRequirement requirement, UpdatePhase phase, bool withPolicy,
                              UpdateCoordinationPhase coordination) {
    UpdateCoordinatorSnapshot snapshot;
    snapshot.native = matching;
    snapshot.native.phase = phase;
    snapshot.requirement = requirement;
    snapshot.coordinationPhase = coordination;
    if (withPolicy) snapshot.policy = policy;
    return snapshot;
  };
  using R = UpdateRequirement;
  using P = UpdatePhase;
  using C = UpdateCoordinationPhase;
  // A standard update needs both a policy and a finished download: downloading gives hidden,
  // downloaded gives ready. Required and incompatible updates show as installing already while the
  // phase is checking or idle, and the required case does so without a policy.
  const struct {
    const char* name;
    UpdateCoordinatorSnapshot snapshot;
    UpdateBannerKind expected;
  } cases[] = {
      {"no newer release", snapshotOf(R::none, P::readyToInstall, true, C::idle),
       UpdateBannerKind::hidden},
      {"standard, still downloading", snapshotOf(R::standard, P::downloading, true, C::idle),
       UpdateBannerKind::hidden},
      {"standard, downloaded", snapshotOf(R::standard, P::downloaded, true, C::idle),
       UpdateBannerKind::ready},
      {"standard, no policy", snapshotOf(R::standard, P::readyToInstall, false, C::idle),
       UpdateBannerKind::hidden},
      {"required before the download", snapshotOf(R::required, P::checking, false, C::idle),
       UpdateBannerKind::installing},
      {"incompatible", snapshotOf(R::incompatible, P::idle, true, C::idle),
       UpdateBannerKind::installing},
      // The choices stay open while the coordinator waits, so "Later" can end the wait.
      {"waiting for active runs",
       snapshotOf(R::standard, P::readyToInstall, true, C::waitingForActiveRuns),
       UpdateBannerKind::ready},
  };
  for (const auto& c : cases) EXPECT_EQ(updateBannerOf(c.snapshot), c.expected) << c.name;

  // Same inputs as a ready banner except for the build number, 199 against the policy's 200. An
  // equal version is not enough; the banner stays hidden.
  UpdateCoordinatorSnapshot mismatched = snapshotOf(R::standard, P::readyToInstall, true, C::idle);
  mismatched.native.updateBuildNumber = "199";
  EXPECT_EQ(updateBannerOf(mismatched), UpdateBannerKind::hidden);
  // Without the native bridge even a required update shows no banner.
  UpdateCoordinatorSnapshot noBridge = snapshotOf(R::required, P::idle, true, C::idle);
  noBridge.native.bridgeAvailable = false;
  EXPECT_EQ(updateBannerOf(noBridge), UpdateBannerKind::hidden);
}

// Sign-out over the account's real client cache: an explicit sign-out clears it.
class SignOutProviderTest : public ::testing::Test {
 protected:
  // The callbacks read the gate and the fault flag when they run, so a test may change them after
  // creating the provider. The backend callback and the listener hold `this`, so the provider must
  // not call them once the fixture is gone; the cache callback holds its own shared pointer.
  std::shared_ptr<SignOutProviderImpl> makeProvider() {
    auto provider = SignOutProviderImpl::create({
        .signOut = [this]() -> QCoro::Task<void> {
          // Counted before the gate and the fault, so calls that are held or that fail are
          // included.
          ++signOuts;
          if (gate) {
            // The future is kept in a local so that it outlives the suspension.
            const Future<void> opened = gate->future();
            co_await opened;
          }
          // Read after the gate opens, so a fault set while the call is held still takes effect.
          if (signOutFault) throw Error("unavailable", "The backend is unavailable.");
        },
        .clearAccountCache = [cache = cache]() -> QCoro::Task<void> { co_await cache->clear(); },
    });
    provider->addListener([this] { ++notifications; });
    return provider;
  }

  // Must stay above `cache`: members are initialised in declaration order, and the cache is
  // created from these preferences.
  std::shared_ptr<test::GatedPreferences> preferences = std::make_shared<test::GatedPreferences>();
  std::shared_ptr<RivuClientCache> cache = RivuClientCache::create(preferences);
  bool signOutFault = false;
  // Holds the gateway's sign-out until completed.
  std::optional<Completer<void>> gate;
  int signOuts = 0;
  int notifications = 0;
};

TEST_F(SignOutProviderTest, AnExplicitSignOutClearsTheAccountsCache) {
  runTask(cache->merge({{"projects", Value::array({Value{{"id", "p1"}}})},
                        {"composerDrafts", Value{{"p1", "half a message"}}}}));
  // Proves the cache holds something first; otherwise the empty reads after sign-out would show
  // nothing.
  ASSERT_TRUE(runTask(cache->read()).has_value());

  const auto provider = makeProvider();
  EXPECT_TRUE(runTask(provider->signOut()));
  EXPECT_FALSE(provider->isSigningOut());
  EXPECT_EQ(provider->failure(), nullptr);
  // The cache is read through its own interface and then the stored key is looked up underneath,
  // so dropping only an in-memory copy would not pass.
  EXPECT_FALSE(runTask(cache->read()).has_value());
  EXPECT_FALSE(preferences->getString(std::string(RivuClientCache::kCacheKey)).has_value());
}

// A backend error does not escape from signOut: the task returns false and the error is kept in
// failure(). The cached data survives, so it may be cleared only once the backend call has
// succeeded. The second press calls the backend again, which makes two calls, and its success
// resets the failure to null.
TEST_F(SignOutProviderTest, AFailedSignOutKeepsTheCacheAndItsFailureUntilPressedAgain) {
  runTask(cache->merge({{"projects", Value::array()}}));
  signOutFault = true;
  const auto provider = makeProvider();
  EXPECT_FALSE(runTask(provider->signOut()));
  EXPECT_NE(provider->failure(), nullptr);
  EXPECT_TRUE(runTask(cache->read()).has_value());

  signOutFault = false;
  EXPECT_TRUE(runTask(provider->signOut()));
  EXPECT_EQ(provider->failure(), nullptr);
  EXPECT_EQ(signOuts, 2);
}

TEST_F(SignOutProviderTest, OneSignOutAtATimeAndNoneAfterDispose) {
  const auto provider = makeProvider();
  // From here the backend call waits, which keeps the first sign-out in progress for the checks
  // below.
  gate.emplace();
  // A QCoro task starts running when it is called, so isSigningOut() is already true before
  // anything awaits `first`.
  QCoro::Task<bool> first = provider->signOut();
  EXPECT_TRUE(provider->isSigningOut());
  // This finishes while the gate is still closed, so the second call is refused at once rather
  // than queued behind the first. The count of 1 below confirms that it never reached the backend.
  EXPECT_FALSE(runTask(provider->signOut()));
  // The gate has to open before `first` is run to its end, or that wait would not finish.
  gate->complete();
  EXPECT_TRUE(runTask(std::move(first)));
  EXPECT_EQ(signOuts, 1);
  provider->dispose();
  // After dispose a sign-out returns false and the backend count stays at 1.
  EXPECT_FALSE(runTask(provider->signOut()));
  EXPECT_EQ(signOuts, 1);
}

}  // namespace
}  // namespace trevix
