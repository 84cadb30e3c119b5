/*
 * Checks the provider that holds the workspace settings: a change shows at once, goes to the
 * gateway behind the writes before it, and is then replaced by the saved answer. Settings also
 * arrive over a stream, where their update time decides whether they are taken, and which is
 * reopened after it fails or ends. The gateway double holds each write until the test answers it,
 * and the manual clock drives the reopening. A test has to flush events before it looks for the
 * first write.
 */
#include "shell/preferences/preferences_provider_impl.h"

#include "base/error.h"
#include "shell/preferences/preferences_gateway.h"
#include "support/error_matchers.h"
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

using test::FailsWithCode;
using test::runTask;
using namespace std::chrono_literals;

// Records every write; each waits for the test to answer it (saved, or refused).
class RecordingPreferencesGateway final : public PreferencesGateway {
 public:
  // Pairs what was sent with the completer that settles it, so a test can check a write first and
  // answer it later.
  struct Write {
    RivuWorkspaceSettingsUpdate update;
    Completer<RivuWorkspaceSettings> answer;
  };

  Stream<RivuWorkspaceSettings> observeWorkspaceSettings() override {
    ++listens;
    // Each listen replaces the controller, so tests always reach the newest stream through this
    // pointer; it stays null for a provider made without listening.
    settings = std::make_unique<StreamController<RivuWorkspaceSettings>>();
    return settings->stream();
  }
  QCoro::Task<RivuWorkspaceSettings> updateWorkspaceSettings(
      RivuWorkspaceSettingsUpdate update) override {
    writes.push_back(Write{update, {}});
    // Taken before the wait, as back() would name a different write once another has been added.
    const Future<RivuWorkspaceSettings> answer = writes.back().answer.future();
    co_return co_await answer;
  }
  QCoro::Task<RivuWorkspaceSettings> updateTicketWorkTier(std::optional<RivuWorkTierAssignment>,
                                                          std::string backend,
                                                          std::string) override {
    // Noted before the refusal, so a refused call is recorded too.
    tierWrites.push_back(backend);
    // Thrown inside the coroutine, so the error reaches the provider when it awaits the task.
    if (refuseTiers) throw Error("permission-denied", "Refused.");
    co_return RivuWorkspaceSettings{};
  }

  int listens = 0;
  std::unique_ptr<StreamController<RivuWorkspaceSettings>> settings;
  std::deque<Write> writes;
  std::vector<std::string> tierWrites;
  bool refuseTiers = false;
};

// Sets the two fields the tests compare and leaves the rest at their defaults.
RivuWorkspaceSettings settingsAt(const std::string& time, std::optional<std::string> model = {}) {
  RivuWorkspaceSettings settings;
  settings.updatedAtIso8601 = time;
  settings.workModel = std::move(model);
  return settings;
}

class PreferencesProviderTest : public test::ManualClockTest {
 protected:
  std::shared_ptr<PreferencesProviderImpl> makeProvider(bool listen = true) {
    auto provider = PreferencesProviderImpl::create(gateway, clock, listen);
    // Added after the creation, so whatever the provider announces while being created is not
    // counted.
    provider->addListener([this] { ++notifications; });
    return provider;
  }
  // Goes through the general update with the other values held constant, so that just the model
  // differs between calls.
  QCoro::Task<void> changeModel(PreferencesProviderImpl& provider, std::string model) {
    return provider.update(RivuNotificationPreference::perTicket, false, std::move(model),
                           std::nullopt, std::nullopt);
  }

  std::shared_ptr<RecordingPreferencesGateway> gateway =
      std::make_shared<RecordingPreferencesGateway>();
  int notifications = 0;
};

TEST_F(PreferencesProviderTest, StaleDeliveriesAreIgnoredAndUnreadableTimesAlwaysTaken) {
  auto provider = makeProvider();
  const struct {
    const char* time;
    const char* model;
    const char* shown;
  } deliveries[] = {
      {"2027-01-01T10:00:00.000Z", "a", "a"},
      {"2027-01-01T09:00:00.000Z", "b", "a"},  // older: stale
      {"2027-01-01T10:00:00.000Z", "c", "c"},  // as old: taken
      {"", "d", "d"},
      {"2027-01-01T08:00:00.000Z", "e", "e"},  // the confirmed time no longer parses
      {"not a time", "f", "f"},
  };
  for (const auto& d : deliveries) {
    // The rows build on each other: each is judged against the last one taken. After "a" at 10:00,
    // "b" at 09:00 is refused, and "c" is therefore compared with 10:00 and not with 09:00.
    gateway->settings->add(settingsAt(d.time, d.model));
    EXPECT_EQ(provider->settings().workModel, d.shown) << d.time;
  }
}

TEST_F(PreferencesProviderTest, ChangesShowAtOnceAndWriteOneAtATimeEvenAfterAFailure) {
  auto provider = makeProvider();
  auto first = changeModel(*provider, "first");
  auto second = changeModel(*provider, "second");
  // The newest change is what shows, although neither has been written yet.
  EXPECT_EQ(provider->settings().workModel, "second");
  test::ManualClockTest::flushEvents();
  ASSERT_EQ(gateway->writes.size(), 1u);  // the second waits for the first

  gateway->writes[0].answer.completeError(std::make_exception_ptr(Error("unavailable", "Down.")));
  EXPECT_THAT(std::move(first), FailsWithCode("unavailable"));
  // The failed first write reaches its own caller but does not disturb the later change on show.
  EXPECT_EQ(provider->settings().workModel, "second");
  // The failure must not block the queue; the second write goes out after it.
  ASSERT_EQ(gateway->writes.size(), 2u);
  EXPECT_EQ(gateway->writes[1].update.workModel, "second");

  gateway->writes[1].answer.complete(settingsAt("2027-01-01T10:00:00.000Z", "saved"));
  runTask(std::move(second));
  // The gateway's answer is authoritative: it replaces the "second" that was shown in the
  // meantime.
  EXPECT_EQ(provider->settings().workModel, "saved");
}

TEST_F(PreferencesProviderTest, AFailedProjectSortIsRolledBackAndKept) {
  auto provider = makeProvider();
  auto sorting = provider->setProjectSort(RivuProjectSortOrder::lastMessaged);
  EXPECT_EQ(provider->settings().projectSort, RivuProjectSortOrder::lastMessaged);
  test::ManualClockTest::flushEvents();
  ASSERT_EQ(gateway->writes.size(), 1u);
  // Drops the notification of the change itself, so the check below concerns the rollback.
  notifications = 0;
  gateway->writes[0].answer.completeError(std::make_exception_ptr(Error("unavailable", "Down.")));
  // Completes without throwing: the sort's failure is reported through saveFailure and not to the
  // caller.
  runTask(std::move(sorting));
  // Back to the order that applied before the change.
  EXPECT_EQ(provider->settings().projectSort, RivuProjectSortOrder::name);
  EXPECT_TRUE(provider->saveFailure());
  EXPECT_GE(notifications, 1);

  gateway->refuseTiers = true;
  // Unlike the sort, a refused work tier is thrown to the caller, and the failure flag is still
  // set afterwards.
  EXPECT_THAT(provider->setTicketWorkTier(std::nullopt, "codex", "fast"),
              FailsWithCode("permission-denied"));
  EXPECT_TRUE(provider->saveFailure());
}

TEST_F(PreferencesProviderTest, SwitchesAndTheReserveFollowTheirRules) {
  auto provider = makeProvider();
  auto unknown = provider->setBackendEnabled("gemini", false);
  test::ManualClockTest::flushEvents();
  ASSERT_EQ(gateway->writes.size(), 1u);
  // A name that matches neither switch still produces a write, but one in which neither backend
  // field is set.
  EXPECT_FALSE(gateway->writes[0].update.codexBackendEnabled);
  EXPECT_FALSE(gateway->writes[0].update.claudeBackendEnabled);
  // Until the gateway answers, the changed settings carry the local clock's time as their update
  // time.
  EXPECT_EQ(provider->settings().updatedAtIso8601, clock.now().toIso8601());
  gateway->writes[0].answer.complete(RivuWorkspaceSettings{});
  runTask(std::move(unknown));

  auto clearing = provider->update(
      RivuNotificationPreference::perTicket, false, std::nullopt, std::nullopt, std::nullopt,
      {.agentBackendReservePercent = 20, .clearAgentBackendReserve = true});
  // Given both a reserve of 20 and the wish to clear it, clearing wins, locally and in the write.
  EXPECT_FALSE(provider->settings().agentBackendReservePercent);
  test::ManualClockTest::flushEvents();
  EXPECT_TRUE(gateway->writes[1].update.clearAgentBackendReservePercent);
  gateway->writes[1].answer.complete(RivuWorkspaceSettings{});
  runTask(std::move(clearing));
}

TEST_F(PreferencesProviderTest, TheStreamIsReopenedFiveSecondsAfterAnErrorOrItsEnd) {
  auto provider = makeProvider();
  ASSERT_EQ(gateway->listens, 1);
  notifications = 0;
  gateway->settings->addError(std::make_exception_ptr(Error("unavailable", "Down.")));
  // The error is announced at once; just the reopening waits.
  EXPECT_EQ(notifications, 1);
  advance(4s);
  EXPECT_EQ(gateway->listens, 1);
  // The fifth second completes the delay, and the second listen replaces the failed stream.
  advance(1s);
  EXPECT_EQ(gateway->listens, 2);

  gateway->settings->close();
  advance(5s);
  EXPECT_EQ(gateway->listens, 3);

  // After disposal the end of the stream must not schedule a new listen; 10 seconds is twice the
  // usual delay.
  provider->dispose();
  gateway->settings->close();
  advance(10s);
  EXPECT_EQ(gateway->listens, 3);
}

TEST_F(PreferencesProviderTest, WithoutListeningTheDefaultsStay) {
  auto provider = makeProvider(false);
  // The gateway is not contacted at all, so the values below are the provider's own defaults, with
  // an empty update time.
  EXPECT_EQ(gateway->listens, 0);
  EXPECT_EQ(provider->settings().notificationPreference, RivuNotificationPreference::perTicket);
  EXPECT_EQ(provider->settings().projectSort, RivuProjectSortOrder::name);
  EXPECT_EQ(provider->settings().updatedAtIso8601, "");
}

}  // namespace
}  // namespace trevix
