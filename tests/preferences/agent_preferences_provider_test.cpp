// The agent preferences provider of one opening of the settings sheet, over a scripted
// availability provider (whose installs, sign-ins and waits end when the test says) and the
// shell's real preferences provider and adapter, whose backend writes the test answers, on the
// ManualClock: one setup at a time, a sign-in that waits for a code with its retry and cancel,
// late ends ignored, disposal during each step, and a failed write shown and undone.

#include "agents/support/recording_agent_availability_provider.h"
#include "base/async/future.h"
#include "base/error.h"
#include "base/log.h"
#include "preferences/backends/agent_preferences_provider_impl.h"
#include "shell/adapters/agent_preferences_adapter.h"
#include "shell/preferences/preferences_gateway.h"
#include "shell/preferences/preferences_provider_impl.h"
#include "shell/settings/global_settings_rules.h"
#include "shell/texts/app_string_resolver.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace agent_preferences_provider_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Status = AgentBackendStatus;
using StatusAnswer = Completer<std::optional<Status>>;

// The account's settings as the backend keeps them: each write waits for the test's answer.
class AnsweredSettingsGateway final : public PreferencesGateway {
 public:
  Stream<RivuWorkspaceSettings> observeWorkspaceSettings() override { return m_settings.stream(); }
  QCoro::Task<RivuWorkspaceSettings> updateWorkspaceSettings(
      RivuWorkspaceSettingsUpdate update) override {
    updates.push_back(update);
    answers.emplace_back();
    const Future<RivuWorkspaceSettings> answer = answers.back().future();
    co_return co_await answer;
  }
  QCoro::Task<RivuWorkspaceSettings> updateTicketWorkTier(std::optional<RivuWorkTierAssignment>,
                                                          std::string backend,
                                                          std::string tier) override {
    tierWrites.push_back(backend + "/" + tier);
    answers.emplace_back();
    const Future<RivuWorkspaceSettings> answer = answers.back().future();
    co_return co_await answer;
  }
  // Answers the oldest write.
  void accept(RivuWorkspaceSettings settings) {
    const Completer<RivuWorkspaceSettings> answer = answers.front();
    answers.pop_front();
    answer.complete(std::move(settings));
  }
  void refuse() {
    const Completer<RivuWorkspaceSettings> answer = answers.front();
    answers.pop_front();
    answer.completeError(std::make_exception_ptr(Error("unavailable", "The backend is offline.")));
  }

  std::vector<RivuWorkspaceSettingsUpdate> updates;
  std::vector<std::string> tierWrites;
  std::deque<Completer<RivuWorkspaceSettings>> answers;

 private:
  StreamController<RivuWorkspaceSettings> m_settings;
};

// Public: the table of steps reaches into it.
class AgentPreferencesProviderTest : public ManualClockTest {
 public:
  void SetUp() override {
    agents->worksLocally = true;
    agents->manageable = {"codex", "claude"};
    agents->statuses = std::vector{Status::ready("codex"), Status{"claude", true, false, {}}};
    // As the availability provider does: an install marks its backend while it runs and
    // records the status it ended with.
    agents->installScript = [this](std::string backend) -> QCoro::Task<std::optional<Status>> {
      agents->installing.insert(backend);
      agents->notifyListeners();
      installs.emplace_back();
      const Future<std::optional<Status>> answer = installs.back().future();
      std::optional<Status> status;
      std::exception_ptr failure;
      try {
        status = co_await answer;
      } catch (...) {
        failure = std::current_exception();
      }
      agents->installing.erase(backend);
      if (status) {
        agents->recordAgentBackendStatus(*status);
      } else {
        agents->notifyListeners();
      }
      if (failure) std::rethrow_exception(failure);
      co_return status;
    };
    agents->signInScript = [this](std::string) { return answered(signIns); };
    agents->waitScript = [this](std::string) { return answered(waits); };
  }
  void TearDown() override {
    if (provider) provider->dispose();
    // Whatever still waits ends before the fixture goes.
    for (auto* queue : {&installs, &signIns, &waits}) {
      while (!queue->empty()) answer(*queue, std::nullopt);
    }
    while (!gateway->answers.empty()) gateway->refuse();
    preferences->dispose();
    flushEvents();
  }

  static QCoro::Task<std::optional<Status>> answered(std::deque<StatusAnswer>& queue) {
    queue.emplace_back();
    const Future<std::optional<Status>> answer = queue.back().future();
    co_return co_await answer;
  }
  static void answer(std::deque<StatusAnswer>& queue, std::optional<Status> status) {
    const StatusAnswer next = queue.front();
    queue.pop_front();
    next.complete(std::move(status));
  }

  AgentPreferencesProviderImpl& open() {
    provider =
        AgentPreferencesProviderImpl::create({.agents = agents, .adapter = adapter, .log = &log});
    provider->addListener([this] { ++notifications; });
    return *provider;
  }
  const AgentPreferencesState& state() const { return provider->state(); }
  bool called(const std::string& call) const {
    return std::find(agents->calls.begin(), agents->calls.end(), call) != agents->calls.end();
  }
  std::vector<std::string> callsSince(std::size_t from) const {
    return {agents->calls.begin() + static_cast<std::ptrdiff_t>(from), agents->calls.end()};
  }
  // Claude Rivu's sign-in started from the sheet and waiting for its code.
  void claudeWaitsForItsCode() {
    launch(provider->setUpBackend("claude", false), "sign in");
    agents->awaitingSignInCode = {"claude"};
    answer(signIns, Status{"claude", true, false, {}});
    ASSERT_EQ(state().signInCodeBackend, "claude");
    ASSERT_EQ(state().busyBackend, "claude");
  }

  std::shared_ptr<RecordingAgentAvailabilityProvider> agents =
      std::make_shared<RecordingAgentAvailabilityProvider>();
  std::shared_ptr<AnsweredSettingsGateway> gateway = std::make_shared<AnsweredSettingsGateway>();
  std::shared_ptr<PreferencesProviderImpl> preferences =
      PreferencesProviderImpl::create(gateway, clock, false);
  std::shared_ptr<AgentPreferencesAdapter> adapter =
      std::make_shared<AgentPreferencesAdapter>(preferences);
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  std::deque<StatusAnswer> installs;
  std::deque<StatusAnswer> signIns;
  std::deque<StatusAnswer> waits;
  std::shared_ptr<AgentPreferencesProviderImpl> provider;
  int notifications = 0;
};

TEST_F(AgentPreferencesProviderTest, OpeningCopiesTheSettingsAndTheStatusesAndProbesThemOnce) {
  open();
  EXPECT_TRUE(called("refreshAgentBackendStatuses()"));
  EXPECT_FALSE(state().isCheckingStatuses);
  EXPECT_TRUE(state().codexEnabled);
  EXPECT_TRUE(state().claudeEnabled);
  EXPECT_TRUE(state().managerChatMayUseUsageReserve);
  EXPECT_FALSE(state().reservePercent);
  EXPECT_EQ(state().statuses.size(), 2u);
  EXPECT_TRUE(provider->backendReady(" Codex "));
  EXPECT_FALSE(provider->backendReady("claude"));
  EXPECT_EQ(provider->selectedAgentBackend(), "codex");

  // An install the availability provider runs is the busy one, wherever it was started; its
  // reported failure is kept only once it ends, and goes when the backend is installed.
  agents->installing = {"claude"};
  agents->statuses->back().installFailure = AgentBackendInstallFailure::timedOut;
  agents->notifyListeners();
  EXPECT_EQ(state().busyBackend, "claude");
  EXPECT_TRUE(state().installFailures.empty());
  agents->installing.clear();
  agents->statuses->back().installed = false;
  agents->notifyListeners();
  EXPECT_FALSE(state().busyBackend);
  EXPECT_EQ(state().installFailures.at("claude"), AgentBackendInstallFailure::timedOut);
  agents->statuses->back() = Status{"claude", true, false, {}};
  agents->notifyListeners();
  EXPECT_TRUE(state().installFailures.empty());
}

TEST_F(AgentPreferencesProviderTest, AnInstallThatEndsNotInstalledFailsAndHoldsOffOtherSetups) {
  agents->statuses->back() = Status::unavailable("claude");
  open();
  launch(provider->setUpBackend("claude", true), "install");
  EXPECT_EQ(state().busyBackend, "claude");
  EXPECT_EQ(state().installingBackend, "claude");

  // One setup at a time, whichever backend it is for.
  runTask(provider->setUpBackend("codex", false));
  runTask(provider->setUpBackend("codex", true));
  EXPECT_FALSE(called("signInAgentBackend(codex)"));
  EXPECT_FALSE(called("installAgentBackend(codex)"));

  // Ended "not installed" without a failure kind: the install failed all the same.
  answer(installs, Status::unavailable("claude"));
  EXPECT_FALSE(state().busyBackend);
  EXPECT_FALSE(state().installingBackend);
  EXPECT_EQ(state().installFailures.at("claude"), AgentBackendInstallFailure::installationFailed);

  // The next attempt clears it at once; a thrown failure records one again.
  launch(provider->setUpBackend("claude", true), "install");
  EXPECT_TRUE(state().installFailures.empty());
  installs.front().completeError(std::make_exception_ptr(Error("install_failed", "No disk.")));
  installs.pop_front();
  EXPECT_FALSE(state().busyBackend);
  EXPECT_EQ(state().installFailures.at("claude"), AgentBackendInstallFailure::installationFailed);

  // Installed at last: nothing of the failures stays.
  launch(provider->setUpBackend("claude", true), "install");
  answer(installs, Status{"claude", true, false, {}});
  EXPECT_TRUE(state().installFailures.empty());
  EXPECT_TRUE(state().statuses.back().installed);
}

TEST_F(AgentPreferencesProviderTest, ASignInThatWaitsForACodeHoldsTheBackendUntilItCompletes) {
  open();
  launch(provider->setUpBackend("claude", false), "sign in");
  EXPECT_EQ(state().busyBackend, "claude");
  EXPECT_EQ(state().signInAttemptedBackend, "claude");
  EXPECT_FALSE(state().signInCodeBackend);

  agents->awaitingSignInCode = {"claude"};
  answer(signIns, Status{"claude", true, false, {}});
  EXPECT_EQ(state().busyBackend, "claude");
  EXPECT_EQ(state().signInCodeBackend, "claude");
  EXPECT_TRUE(called("recordAgentBackendStatus(claude)"));
  ASSERT_EQ(waits.size(), 1u);
  runTask(provider->setUpBackend("codex", true));
  EXPECT_FALSE(called("installAgentBackend(codex)"));

  // The code was typed: the wait ends with the backend ready.
  agents->awaitingSignInCode.clear();
  answer(waits, Status::ready("claude"));
  EXPECT_FALSE(state().busyBackend);
  EXPECT_FALSE(state().signInCodeBackend);
  EXPECT_TRUE(provider->backendReady("claude"));
  EXPECT_EQ(agents->statuses->back(), Status::ready("claude"));
  EXPECT_EQ(state().signInAttemptedBackend, "claude");
}

TEST_F(AgentPreferencesProviderTest, CancelDropsTheWaitingSignInAndItsLateEnd) {
  open();
  claudeWaitsForItsCode();
  const std::size_t before = agents->calls.size();
  runTask(provider->cancelSignIn());
  EXPECT_THAT(callsSince(before),
              ElementsAre("cancelAgentBackendSignIn(claude)", "refreshAgentBackendStatuses()"));
  EXPECT_FALSE(state().busyBackend);
  EXPECT_FALSE(state().signInCodeBackend);

  // The cancelled sign-in's wait ends later: nobody takes its status.
  const int seen = notifications;
  answer(waits, Status::ready("claude"));
  EXPECT_EQ(notifications, seen);
  EXPECT_FALSE(provider->backendReady("claude"));
  // With nothing waiting, cancel asks nothing of the availability provider.
  const std::size_t after = agents->calls.size();
  runTask(provider->cancelSignIn());
  EXPECT_EQ(agents->calls.size(), after);
}

TEST_F(AgentPreferencesProviderTest, RetryCancelsTheWaitingSignInFirstAndIgnoresItsLateEnd) {
  open();
  claudeWaitsForItsCode();
  const std::size_t before = agents->calls.size();
  launch(provider->retrySignIn("claude"), "retry");
  EXPECT_THAT(callsSince(before),
              ElementsAre("cancelAgentBackendSignIn(claude)", "refreshAgentBackendStatuses()",
                          "signInAgentBackend(claude)"));
  EXPECT_EQ(state().busyBackend, "claude");
  answer(signIns, Status{"claude", true, false, {}});
  EXPECT_EQ(state().signInCodeBackend, "claude");
  ASSERT_EQ(waits.size(), 2u);

  // The first sign-in's wait ends after the retry: the new one still waits for its code.
  answer(waits, Status{"claude", true, false, {}});
  EXPECT_EQ(state().busyBackend, "claude");
  EXPECT_EQ(state().signInCodeBackend, "claude");

  agents->awaitingSignInCode.clear();
  answer(waits, Status::ready("claude"));
  EXPECT_FALSE(state().busyBackend);
  EXPECT_TRUE(provider->backendReady("claude"));

  // A sign-in whose start fails leaves its row as it was and says so in the footer.
  agents->statuses->back() = Status{"claude", true, false, {}};
  agents->notifyListeners();
  launch(provider->setUpBackend("claude", false), "sign in");
  signIns.front().completeError(std::make_exception_ptr(Error("unavailable", "No network.")));
  signIns.pop_front();
  EXPECT_FALSE(state().busyBackend);
  ASSERT_TRUE(state().settingsSaveError);
  EXPECT_EQ(state().statuses.back(), (Status{"claude", true, false, {}}));
}

TEST_F(AgentPreferencesProviderTest, DisposalDuringEachStepEndsItQuietly) {
  const struct {
    const char* step;
    std::function<void(AgentPreferencesProviderTest&)> start;
    std::function<void(AgentPreferencesProviderTest&)> finish;
  } steps[] = {
      {"an install", [](auto& t) { launch(t.provider->setUpBackend("claude", true), "install"); },
       [](auto& t) {
         answer(t.installs, Status{"claude", true, false, {}});
       }},
      {"a sign-in start",
       [](auto& t) { launch(t.provider->setUpBackend("claude", false), "sign in"); },
       [](auto& t) {
         t.agents->awaitingSignInCode = {"claude"};
         answer(t.signIns, Status{"claude", true, false, {}});
       }},
      {"a wait for the code", [](auto& t) { t.claudeWaitsForItsCode(); },
       [](auto& t) { answer(t.waits, Status::ready("claude")); }},
      {"a settings save", [](auto& t) { t.provider->setEnabled("codex", false); },
       [](auto& t) { t.gateway->refuse(); }},
      {"a ticket work save",
       [](auto& t) {
         t.provider->setTicketWorkTier("codex", "simple",
                                       RivuWorkTierAssignment{"gpt-5.6-luna", "low"});
       },
       [](auto& t) { t.gateway->refuse(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    agents->calls.clear();
    agents->awaitingSignInCode.clear();
    agents->statuses = std::vector{Status::ready("codex"), Status{"claude", true, false, {}}};
    open();
    step.start(*this);
    const AgentPreferencesState shown = state();
    provider->dispose();
    const int seen = notifications;
    step.finish(*this);
    flushEvents();
    EXPECT_EQ(notifications, seen);
    EXPECT_EQ(state().busyBackend, shown.busyBackend);
    EXPECT_EQ(state().statuses, shown.statuses);
    EXPECT_FALSE(state().settingsSaveError);
    // The wait of a sign-in finished after the sheet closed is never started.
    if (std::string(step.step) == "a sign-in start") EXPECT_TRUE(waits.empty());
    waits.clear();
    provider.reset();
  }
  // What ended after the sheet closed only wrote its log line.
  EXPECT_THAT(sink->lines(), ::testing::Contains(HasSubstr("Trevix Rivu settings save failed: ")));
  EXPECT_THAT(sink->lines(),
              ::testing::Contains(HasSubstr("Trevix Rivu ticket work save failed: ")));
}

TEST_F(AgentPreferencesProviderTest, AFailedWriteShowsTheStoredValueAgainAndItsText) {
  open();
  provider->setEnabled("claude", false);
  EXPECT_FALSE(state().claudeEnabled);
  ASSERT_EQ(gateway->updates.size(), 1u);
  EXPECT_EQ(gateway->updates[0].claudeBackendEnabled, false);
  EXPECT_EQ(gateway->updates[0].codexBackendEnabled, true);

  gateway->refuse();
  EXPECT_TRUE(state().claudeEnabled);
  ASSERT_TRUE(state().settingsSaveError);
  const std::optional<StringValue> footer =
      settingsFailureFooterOf(nullptr, state().settingsSaveError);
  ASSERT_TRUE(footer);
  EXPECT_THAT(footer->resolve(AppStringResolver()),
              HasSubstr("The agent action could not be completed."));
  EXPECT_THAT(sink->lines(),
              ::testing::Contains(HasSubstr("Trevix Rivu settings save failed: unavailable")));

  // Both backends may be off, written one after the other; a save that is accepted ends the
  // failure.
  provider->setEnabled("claude", false);
  provider->setEnabled("codex", false);
  const RivuWorkspaceSettings saved = preferences->settings();
  gateway->accept(saved);
  ASSERT_EQ(gateway->updates.size(), 3u);
  EXPECT_EQ(gateway->updates[2].codexBackendEnabled, false);
  EXPECT_EQ(gateway->updates[2].claudeBackendEnabled, false);
  gateway->accept(saved);
  EXPECT_FALSE(state().settingsSaveError);
  EXPECT_FALSE(state().codexEnabled);
  EXPECT_FALSE(state().claudeEnabled);
}

TEST_F(AgentPreferencesProviderTest, ATicketWorkTierShowsAtOnceAndAFailedSaveRestoresTheProfile) {
  open();
  const RivuWorkTierAssignment sol{"gpt-5.6-sol", "high"};
  provider->setTicketWorkTier(" Codex ", "SMARTER", sol);
  EXPECT_EQ(state().ticketWorkProfile.assignmentFor("codex", "smarter"), sol);
  EXPECT_THAT(gateway->tierWrites, ElementsAre(" Codex /SMARTER"));
  gateway->refuse();
  EXPECT_TRUE(state().ticketWorkProfile.isEmpty());
  EXPECT_TRUE(state().ticketWorkSaveError);
  EXPECT_THAT(sink->lines(), ::testing::Contains(HasSubstr("Trevix Rivu ticket work save failed")));

  // The next change clears the failure at once, before its write ends; clearing a tier that was
  // never set still writes.
  provider->setTicketWorkTier("codex", "simple", std::nullopt);
  EXPECT_FALSE(state().ticketWorkSaveError);
  EXPECT_EQ(gateway->tierWrites.size(), 2u);
  gateway->accept(preferences->settings());
  EXPECT_FALSE(state().ticketWorkSaveError);
}

TEST_F(AgentPreferencesProviderTest, TheReserveShowsWhileDraggedAndIsWrittenOnRelease) {
  open();
  provider->setReserve(1'010'000);
  EXPECT_EQ(state().reservePercent, 1'010'000);
  EXPECT_TRUE(gateway->updates.empty());
  provider->setReserve(10, true);
  ASSERT_EQ(gateway->updates.size(), 1u);
  EXPECT_EQ(gateway->updates[0].agentBackendReservePercent, 10);
  EXPECT_FALSE(gateway->updates[0].clearAgentBackendReservePercent);
  provider->setReserve(std::nullopt, true);
  gateway->accept(preferences->settings());
  ASSERT_EQ(gateway->updates.size(), 2u);
  EXPECT_TRUE(gateway->updates[1].clearAgentBackendReservePercent);

  // Where this machine neither hosts nor has a host, nothing changes.
  agents->worksLocally = false;
  provider->setReserve(20, true);
  provider->setEnabled("codex", false);
  provider->setTicketWorkTier("codex", "simple", RivuWorkTierAssignment{"m", "low"});
  EXPECT_EQ(gateway->updates.size(), 2u);
  EXPECT_TRUE(gateway->tierWrites.empty());
  EXPECT_TRUE(state().codexEnabled);
}

}  // namespace agent_preferences_provider_test
}  // namespace trevix::test
