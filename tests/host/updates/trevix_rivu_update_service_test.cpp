// The update service over its channels and the user driver, against a scripted engine: the
// commands' checks and effects, the strict feed policy, the engine's questions held and answered,
// and the status map that follows every change.

#include "updates/trevix_rivu_update_service.h"
#include "updates/app_info.h"
#include "updates/trevix_rivu_update_user_driver.h"

#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/event_channel.h"
#include "base/channels/method_channel.h"
#include "base/crypto.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace trevix_rivu_update_service_test {

using ::testing::ElementsAre;

// The tests play both sides of the update service. Commands go in over the method channel, and
// results come back as the returned status map and as events on the event channel. A successful
// configure has the fixture's factory build a scripted engine, and the fixture keeps a plain
// pointer to it so that tests can pose the engine's questions through the driver. Because that
// pointer is null until the factory has run, configure must precede any use of it. Answers and
// events arrive on later turns, so the helpers flush before anything is read. The last tests drive
// the user driver alone, without a service.
constexpr const char* kFeed = "https://updates.example.test/rivu/appcast.xml";

// Its default values satisfy the whole feed policy, so a test that spoils one key knows which rule
// refused it.
class TestAppInfo final : public AppInfo {
 public:
  Value info() const override { return values; }
  // Fixed apart from `values`, so a test can make the configured feed differ from the production
  // one.
  std::string productionFeedUrl() const override { return kFeed; }
  std::optional<std::filesystem::path> installRoot() const override { return std::nullopt; }

  // Info is read again at configure: tests replace this map after the service was created and see
  // the new values take effect.
  Value values = Value{{app_info_key::kUpdateChannel, "stable"},
                       {app_info_key::kShortVersion, "1.2.0"},
                       {app_info_key::kVersion, "120"},
                       {app_info_key::kFeedUrl, kFeed},
                       {app_info_key::kPublicEdKey, base64Encode(std::string(32, 'k'))},
                       {app_info_key::kRequireSignedFeed, true},
                       {app_info_key::kVerifyBeforeExtraction, true},
                       {app_info_key::kSignedFeedFailureExpiration, 0}};
};

// The engine the service drives, told what to answer; it records what it was asked.
struct ScriptedEngine final : UpdateEngine {
  // Throws only when the fixture planted an error before configure; the text of the error then
  // becomes the status map's failure.
  void start() override {
    if (startError) throw Error("engine", *startError);
  }
  void clearStoredFeedUrl() override { ++clears; }
  std::optional<std::string> feedUrl() const override { return feed; }
  // Constant true, so when a command starts no check the reason lies in the service or the
  // session, not in this answer.
  bool canCheckForUpdates() const override { return true; }
  bool sessionInProgress() const override { return session; }
  bool automaticallyChecksForUpdates() const override { return false; }
  bool automaticallyDownloadsUpdates() const override { return false; }
  void checkForUpdates() override { ++checks; }
  void resetUpdateCycleAfterDelay() override { ++resets; }

  std::optional<std::string> startError;
  std::optional<std::string> feed = std::string(kFeed);
  // Set by hand: checkForUpdates only counts and opens no session, so a test that needs an active
  // one must say so.
  bool session = false;
  int clears = 0;
  int checks = 0;
  int resets = 0;
  std::shared_ptr<TrevixRivuUpdateUserDriver> driver;
  // Called again after each configure to read the channels allowed at that moment: an empty set
  // for stable, {"beta"} for beta.
  AllowedChannels allowed;
};

// The service is created and registered before the subscription, so that the listener finds a
// stream that can send the current status at once.
class UpdateServiceTest : public ManualClockTest {
 protected:
  UpdateServiceTest() {
    // The factory is only handed over here and runs during a configure that passes its checks. It
    // reads `startError` and `feed` at that time, so tests set them before calling configure.
    service = TrevixRivuUpdateService::create(
        info, clock,
        [this](std::shared_ptr<TrevixRivuUpdateUserDriver> driver, AllowedChannels allowed) {
          auto made = std::make_unique<ScriptedEngine>();
          made->driver = std::move(driver);
          made->allowed = std::move(allowed);
          made->startError = startError;
          made->feed = feed;
          // Taken before ownership moves to the service. The pointer owns nothing and is valid
          // only while the service keeps this engine.
          engine = made.get();
          return made;
        });
    service->registerOn(hub);
    subscription = EventChannel(*hub, TrevixRivuUpdateService::kEventChannel)
                       .listen([this](const Value& event) { events.push_back(event); });
    // Delivers the initial status, so every test starts with that event already recorded.
    flushEvents();
  }

  // Runs the command to its end and returns its result; a refusal surfaces as an exception.
  Value call(const std::string& method, Value arguments = Value::object()) {
    return runTask(MethodChannel(*hub, TrevixRivuUpdateService::kMethodChannel)
                       .invokeMethod(method, std::move(arguments)));
  }
  // Hands back the task instead of running it, so that FailsWithCode can judge the error's code
  // and message.
  QCoro::Task<Value> attempt(std::string method, Value arguments = Value::object()) {
    return MethodChannel(*hub, TrevixRivuUpdateService::kMethodChannel)
        .invokeMethod(std::move(method), std::move(arguments));
  }
  Value configured(const std::string& channel = "stable", bool coordination = true) {
    return call("configure", Value{{"channel", channel}, {"coordinationEnabled", coordination}});
  }
  // Flushes first, so a change made just before the call is included. Events are not consumed, so
  // repeated calls are harmless, and with none recorded the result is a null Value.
  Value lastEvent() {
    flushEvents();
    return events.empty() ? Value() : events.back();
  }
  // The engine's found-update question; the engine's answer lands in `answer`.
  void offer(UpdateItem item, UpdateStage stage = UpdateStage::notDownloaded) {
    // A held question leaves `answers` unchanged, while one settled by the current intent adds a
    // choice by the time the flush returns.
    engine->driver->showUpdateFound(std::move(item), stage,
                                    [this](UpdateChoice choice) { answers.push_back(choice); });
    flushEvents();
  }
  void readyToInstall() {
    engine->driver->showReadyToInstallAndRelaunch(
        [this](UpdateChoice choice) { answers.push_back(choice); });
    flushEvents();
  }

  // The untidy channel is deliberate: the status must report " Beta\n" as "beta". The display
  // version 1.3.0 becomes updateVersion and 130 becomes updateBuildNumber.
  const UpdateItem release{.version = "130", .displayVersion = "1.3.0", .channel = " Beta\n"};
  // Kept under its concrete type so that tests can edit `values` after the service has received
  // it.
  std::shared_ptr<TestAppInfo> info = std::make_shared<TestAppInfo>();
  std::optional<std::string> startError;
  std::optional<std::string> feed = std::string(kFeed);
  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  std::shared_ptr<TrevixRivuUpdateService> service;
  ScriptedEngine* engine = nullptr;
  EventSubscription subscription;
  std::vector<Value> events;
  std::vector<UpdateChoice> answers;
};

TEST_F(UpdateServiceTest, BeforeConfigureItIsUnavailableAndRefusesEveryCommand) {
  // A new listener receives the current status before any change.
  ASSERT_EQ(events.size(), 1u);
  const Value status = call("status");
  EXPECT_EQ(status["supported"], false);
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["phase"], "unavailable");
  EXPECT_EQ(status["channel"], "stable");
  EXPECT_EQ(status["currentVersion"], "1.2.0");
  EXPECT_EQ(status["currentBuildNumber"], "120");
  EXPECT_EQ(status["feedUrl"], kFeed);
  EXPECT_EQ(status["failure"], "The Mac update service has not been configured.");
  // Milliseconds are written even when they are zero, and the time is marked as UTC.
  EXPECT_TRUE(status["eventAtIso8601"].get<std::string>().ends_with(".000Z"));
  for (const char* method : {"check", "download", "defer", "discard"}) {
    SCOPED_TRACE(method);
    EXPECT_THAT(attempt(method), FailsWithCode("update_service_not_configured",
                                               "The Mac update service has not been configured."));
  }
  // The install commands check coordination before configuration, so an unconfigured service
  // refuses them with a different code from the four commands above.
  for (const char* method : {"install", "installOnQuit"}) {
    EXPECT_THAT(attempt(method),
                FailsWithCode("update_coordination_disabled",
                              "Host coordination must be enabled before installation."));
  }
  // An unknown method is reported as not implemented, apart from the service's own error codes.
  EXPECT_THROW(call("restart"), MethodNotImplemented);
}

// The configured name gets no tidying, unlike an update item's channel: "Beta" is refused here. A
// string in place of the boolean, a missing key and an argument that is no map all give the same
// error.
TEST_F(UpdateServiceTest, AConfigurationMustNameStableOrBetaExactlyAndABoolean) {
  for (const Value& arguments :
       {Value{{"channel", "Beta"}, {"coordinationEnabled", true}}, Value{{"channel", "stable"}},
        Value{{"channel", "stable"}, {"coordinationEnabled", "yes"}},
        Value{{"coordinationEnabled", true}}, Value::object(), Value("stable")}) {
    SCOPED_TRACE(arguments.dump());
    EXPECT_THAT(attempt("configure", arguments),
                FailsWithCode("invalid_update_configuration",
                              "Update configuration requires a stable or beta channel."));
  }
  // Arguments are checked before the factory runs, so a bad request builds no engine.
  EXPECT_EQ(engine, nullptr);
}

TEST_F(UpdateServiceTest, OnlyTheStrictFeedPolicyStartsTheEngine) {
  const std::string policy = "Signed appcast failures must never expire.";
  // Each row spoils one key; a null value stands for a missing key. The key rows sit on either
  // side of 32 bytes, at 31 and 33. The 0.5 row guards against a conversion to a whole number,
  // which would turn it into the permitted 0.
  const struct {
    const char* key;
    Value value;
    std::string failure;
  } rows[] = {
      {app_info_key::kFeedUrl, "https://updates.example.test/other.xml",
       "The Mac update appcast must use the production HTTPS URL."},
      {app_info_key::kPublicEdKey, base64Encode(std::string(31, 'k')),
       "The Mac update Ed25519 public key is not configured."},
      {app_info_key::kPublicEdKey, base64Encode(std::string(33, 'k')),
       "The Mac update Ed25519 public key is not configured."},
      {app_info_key::kPublicEdKey, kUnconfiguredPublicEdKey,
       "The Mac update Ed25519 public key is not configured."},
      {app_info_key::kRequireSignedFeed, false, "Signed update feeds are required."},
      {app_info_key::kVerifyBeforeExtraction, nullptr,
       "Updates must be verified before extraction."},
      {app_info_key::kSignedFeedFailureExpiration, 0.5, policy},
      {app_info_key::kSignedFeedFailureExpiration, nullptr, policy},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure);
    // Starting from fresh defaults keeps one row's fault from leaking into the next.
    Value values = TestAppInfo().values;
    if (row.value.is_null()) {
      values.erase(row.key);
    } else {
      values[row.key] = row.value;
    }
    info->values = values;
    // A broken policy does not make configure throw. It returns an unavailable status holding the
    // reason, sends the same reason as an event, and later commands are refused with that text.
    const Value status = configured();
    EXPECT_EQ(status["supported"], false);
    EXPECT_EQ(status["phase"], "unavailable");
    EXPECT_EQ(status["failure"], row.failure);
    EXPECT_EQ(lastEvent()["failure"], row.failure);
    EXPECT_THAT(attempt("check"), FailsWithCode("update_service_not_configured", row.failure));
  }
  // The policy is judged before the factory runs, so none of the rows built an engine.
  EXPECT_EQ(engine, nullptr);

  // The engine that fails to start, or resolves another feed, leaves no engine either.
  info->values = TestAppInfo().values;
  startError = "The engine could not start.";
  EXPECT_EQ(configured()["failure"], "The engine could not start.");
  startError.reset();
  // The app info is correct again here, so this refusal comes from comparing the feed the engine
  // itself resolved with the production one.
  feed = "https://elsewhere.example.test/appcast.xml";
  EXPECT_EQ(configured()["failure"],
            "The update engine did not resolve the production update feed URL.");
  feed = kFeed;
  // The same service recovers once the causes are gone; earlier failures do not block a new
  // configure. The failure key is then absent, not empty.
  const Value status = configured();
  EXPECT_EQ(status["supported"], true);
  EXPECT_EQ(status["phase"], "idle");
  EXPECT_FALSE(status.contains("failure"));
  EXPECT_EQ(lastEvent()["phase"], "idle");
  // Counts belong to one engine, so the two that failed before it add nothing.
  EXPECT_EQ(engine->clears, 1);
}

TEST_F(UpdateServiceTest, TheChannelChangesOnlyOutsideASessionAndResetsTheCycle) {
  configured("stable", false);
  EXPECT_TRUE(engine->allowed().empty());
  engine->session = true;
  // The request is refused as a whole. Its coordination flag is not applied either, which is why
  // install is still refused as disabled below.
  EXPECT_THAT(attempt("configure", Value{{"channel", "beta"}, {"coordinationEnabled", true}}),
              FailsWithCode("update_session_active",
                            "The update channel cannot change during an active session."));
  EXPECT_EQ(call("status")["channel"], "stable");
  EXPECT_THAT(attempt("install"), FailsWithCode("update_coordination_disabled"));
  // Naming the current channel is accepted during a session: coordination changes, and with no
  // change of channel the cycle is not reset.
  configured("stable", true);
  EXPECT_EQ(engine->resets, 0);
  engine->session = false;
  EXPECT_EQ(configured("beta", true)["channel"], "beta");
  EXPECT_EQ(engine->resets, 1);
  EXPECT_EQ(engine->allowed(), std::set<std::string>{"beta"});
}

TEST_F(UpdateServiceTest, AFoundUpdateWaitsForTheLibrarysCommand) {
  configured();
  // No command has set an intent yet, so the question is held instead of being answered.
  offer(release);
  EXPECT_TRUE(answers.empty());
  Value status = lastEvent();
  EXPECT_EQ(status["phase"], "updateAvailable");
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["updateVersion"], "1.3.0");
  EXPECT_EQ(status["updateBuildNumber"], "130");
  EXPECT_EQ(status["updateChannel"], "beta");

  // Download answers the held question with install, which uses it up; a second resume therefore
  // returns false.
  EXPECT_EQ(call("download")["phase"], "downloading");
  flushEvents();
  EXPECT_THAT(answers, ElementsAre(UpdateChoice::install));
  EXPECT_FALSE(engine->driver->resumeFoundUpdate(UpdateChoice::install));

  // Ready to install with the download intent: held; a download then starts no check.
  readyToInstall();
  EXPECT_EQ(lastEvent()["phase"], "readyToInstall");
  // Counted after a flush, so any growth comes from the download command: a status event goes out
  // even though the phase stays the same.
  const std::size_t before = events.size();
  EXPECT_EQ(call("download")["phase"], "readyToInstall");
  EXPECT_EQ(lastEvent(), events.back());
  EXPECT_GT(events.size(), before);
  EXPECT_EQ(engine->checks, 0);
  EXPECT_EQ(call("install")["phase"], "installing");
  flushEvents();
  // The first install answered the found question, the second the ready question.
  EXPECT_THAT(answers, ElementsAre(UpdateChoice::install, UpdateChoice::install));
}

TEST_F(UpdateServiceTest, TheIntentDecidesTheEnginesQuestions) {
  // An empty `found` or `ready` means that the question is held and no answer arrives.
  struct Case {
    const char* command;
    UpdateStage stage;
    std::optional<UpdateChoice> found;
    std::optional<UpdateChoice> ready;
    const char* readyPhase;
  };
  // The stage matters as well as the intent. Download answers install while something remains to
  // be fetched but holds an update already downloaded. InstallOnQuit answers install at
  // notDownloaded, so the work goes on, then dismiss once ready; at the installing stage it
  // dismisses at once.
  for (const Case& c :
       {Case{"check", UpdateStage::notDownloaded, std::nullopt, std::nullopt, "readyToInstall"},
        Case{"download", UpdateStage::notDownloaded, UpdateChoice::install, std::nullopt,
             "readyToInstall"},
        Case{"download", UpdateStage::downloaded, std::nullopt, std::nullopt, "readyToInstall"},
        Case{"install", UpdateStage::downloaded, UpdateChoice::install, UpdateChoice::install,
             "readyToInstall"},
        Case{"installOnQuit", UpdateStage::installing, UpdateChoice::dismiss, UpdateChoice::dismiss,
             "readyToInstall"},
        Case{"installOnQuit", UpdateStage::notDownloaded, UpdateChoice::install,
             UpdateChoice::dismiss, "readyToInstall"},
        Case{"defer", UpdateStage::notDownloaded, UpdateChoice::dismiss, UpdateChoice::skip,
             "deferred"},
        Case{"discard", UpdateStage::notDownloaded, UpdateChoice::dismiss, UpdateChoice::dismiss,
             "readyToInstall"}}) {
    SCOPED_TRACE(std::string(c.command) + " at stage " + std::to_string(static_cast<int>(c.stage)));
    configured();
    engine->session = true;  // the commands find nothing to answer and start no check
    call(c.command);
    answers.clear();
    offer(release, c.stage);
    // Fatal on purpose, since front() on an empty vector is undefined.
    ASSERT_EQ(answers.size(), c.found ? 1u : 0u);
    if (c.found) EXPECT_EQ(answers.front(), *c.found);
    answers.clear();
    readyToInstall();
    ASSERT_EQ(answers.size(), c.ready ? 1u : 0u);
    if (c.ready) EXPECT_EQ(answers.front(), *c.ready);
    EXPECT_EQ(lastEvent()["phase"], c.readyPhase);
    if (std::string(c.command) == "installOnQuit") EXPECT_EQ(lastEvent()["installOnQuit"], true);
    // One service runs all the rows, so whatever is still held must be settled here; otherwise its
    // answer could land in the next row and upset the counts. The results are ignored because
    // either question may already be answered.
    engine->driver->resumeFoundUpdate(UpdateChoice::dismiss);
    engine->driver->resumeReadyUpdate(UpdateChoice::skip);
    flushEvents();
  }
}

TEST_F(UpdateServiceTest, DeferAnswersOnlyTheReadyQuestionAndDiscardForgetsTheUpdate) {
  configured();
  engine->session = true;
  offer(release);
  // Both questions are now held at once, which lets the test show which of them each command
  // answers.
  readyToInstall();
  answers.clear();
  EXPECT_EQ(call("defer")["phase"], "deferred");
  flushEvents();
  EXPECT_THAT(answers, ElementsAre(UpdateChoice::skip));
  EXPECT_TRUE(engine->driver->holdsFoundUpdate());

  // The found question that defer left alone is dismissed now, and the update's keys leave the map
  // altogether.
  const Value discarded = call("discard");
  flushEvents();
  EXPECT_THAT(answers, ElementsAre(UpdateChoice::skip, UpdateChoice::dismiss));
  EXPECT_EQ(discarded["available"], false);
  EXPECT_EQ(discarded["phase"], "idle");
  for (const char* key : {"updateVersion", "updateBuildNumber", "updateChannel", "failure"}) {
    EXPECT_FALSE(discarded.contains(key)) << key;
  }
  EXPECT_EQ(engine->resets, 1);
}

TEST_F(UpdateServiceTest, DriverReportsMoveThePhaseAndAnInformationOnlyReleaseIsRefused) {
  configured();
  // Sets an install intent, which would normally accept the offer; an information-only item is
  // dismissed all the same and reported as a failure.
  call("install");
  answers.clear();
  UpdateItem informational = release;
  informational.informationOnly = true;
  offer(informational);
  EXPECT_THAT(answers, ElementsAre(UpdateChoice::dismiss));
  EXPECT_EQ(lastEvent()["phase"], "failed");
  EXPECT_EQ(lastEvent()["failure"], TrevixRivuUpdateService::kInformationOnly);

  // A request for focus is no progress, so the phase stays failed; extraction, next, moves it and
  // clears the failure text.
  engine->driver->showUpdateInFocus();
  EXPECT_EQ(lastEvent()["phase"], "failed");
  engine->driver->showDownloadDidStartExtractingUpdate();
  EXPECT_EQ(lastEvent()["phase"], "extracting");
  EXPECT_FALSE(lastEvent().contains("failure"));
  engine->driver->showUpdaterError("The archive is damaged.", [] {});
  EXPECT_EQ(lastEvent()["failure"], "The archive is damaged.");
  engine->driver->showUpdateNotFound("none", [] {});
  const Value idle = lastEvent();
  EXPECT_EQ(idle["phase"], "idle");
  EXPECT_EQ(idle["available"], false);
  // The idle report reset the intent: a found update now waits.
  answers.clear();
  offer(release);
  EXPECT_TRUE(answers.empty());
}

TEST_F(UpdateServiceTest, ACallAfterTheServiceIsGoneIsUnavailable) {
  subscription.cancel();
  // The handler stays registered on the hub after this, so it must not keep the service alive; it
  // answers with an error of its own.
  service.reset();
  EXPECT_THAT(attempt("status"), FailsWithCode("update_service_unavailable",
                                               "The resident Mac update service is unavailable."));
}

// The driver on its own, as the engine calls it.
class UpdateUserDriverTest : public ManualClockTest {
 protected:
  std::shared_ptr<TrevixRivuUpdateUserDriver> driver = TrevixRivuUpdateUserDriver::create();
  std::vector<UpdateChoice> answers;
  std::vector<std::string> phases;
  // Found and ready questions share this recorder, so `answers` shows the order in which replies
  // arrived.
  TrevixRivuUpdateUserDriver::ChoiceReply reply() {
    return [this](UpdateChoice choice) { answers.push_back(choice); };
  }
};

TEST_F(UpdateUserDriverTest, HeldQuestionsAreAnsweredOnceAndAnEarlierOneFirst) {
  driver->showUpdateFound({}, UpdateStage::notDownloaded, reply());
  flushEvents();
  // True means that a held question was taken; once it is used up, the same call returns false and
  // sends nothing.
  EXPECT_TRUE(driver->resumeFoundUpdate(UpdateChoice::install));
  EXPECT_TRUE(answers.empty());  // the engine hears it on a later turn
  flushEvents();
  EXPECT_THAT(answers, ElementsAre(UpdateChoice::install));
  EXPECT_FALSE(driver->resumeFoundUpdate(UpdateChoice::install));

  answers.clear();
  driver->showReadyToInstallAndRelaunch(reply());
  // Only one ready question can be held: the second makes the driver answer the first with skip
  // and takes its place.
  driver->showReadyToInstallAndRelaunch(reply());
  flushEvents();
  EXPECT_THAT(answers, ElementsAre(UpdateChoice::skip));
  EXPECT_TRUE(driver->holdsReadyUpdate());
}

TEST_F(UpdateUserDriverTest, CancellationPrefersTheDownloadAndDismissalDropsBothHandles) {
  std::vector<std::string> cancelled;
  driver->showUserInitiatedUpdateCheck([&] { cancelled.push_back("check"); });
  driver->showDownloadInitiated([&] { cancelled.push_back("download"); });
  // A download drops the check's handle.
  EXPECT_TRUE(driver->cancelActiveOperation());
  EXPECT_FALSE(driver->cancelActiveOperation());
  EXPECT_THAT(cancelled, ElementsAre("download"));

  // None of these handles may run: the list still holds only the first "download" at the end. The
  // null one shows that a download may come without a cancel handle.
  driver->showUserInitiatedUpdateCheck([&] { cancelled.push_back("check"); });
  driver->showDownloadInitiated(nullptr);
  driver->showUserInitiatedUpdateCheck([&] { cancelled.push_back("check"); });
  driver->showDownloadInitiated([&] { cancelled.push_back("download again"); });
  // Dismissal drops the handles without calling them, so there is nothing left to cancel.
  driver->dismissUpdateInstallation();
  EXPECT_FALSE(driver->cancelActiveOperation());
  EXPECT_THAT(cancelled, ElementsAre("download"));
}

TEST_F(UpdateUserDriverTest, AfterDetachReportsGoNowhereAndHeldQuestionsAreAnswered) {
  int dismissed = 0;
  driver->onPhase = [this](const std::string& phase, const std::optional<std::string>&) {
    phases.push_back(phase);
  };
  driver->onDismiss = [&dismissed] { ++dismissed; };
  driver->showUpdateFound({}, UpdateStage::notDownloaded, reply());
  driver->showReadyToInstallAndRelaunch(reply());
  // The request is declined at once for both automatic checks and the profile, and reported as a
  // failed phase first. The found question above reports no phase of its own.
  driver->showUpdatePermissionRequest([this](bool automatic, bool profile) {
    phases.push_back(std::string("permission ") + (automatic ? "on" : "off") +
                     (profile ? " with profile" : ""));
  });
  flushEvents();
  EXPECT_THAT(phases, ElementsAre("readyToInstall", "failed", "permission off"));
  driver->showInstallingUpdate(true, [] { FAIL() << "the retry handle is not used"; });
  EXPECT_EQ(phases.back(), "installing");
  // Detaching settles what is held, so the engine is not left waiting: dismiss for the found
  // question, then skip for the ready one.
  driver->detach();
  flushEvents();
  EXPECT_THAT(answers, ElementsAre(UpdateChoice::dismiss, UpdateChoice::skip));
  phases.clear();
  driver->showDownloadDidStartExtractingUpdate();
  // Neither callback runs after detach, so `phases` stays empty and the dismiss count stays 0.
  driver->dismissUpdateInstallation();
  EXPECT_TRUE(phases.empty());
  EXPECT_EQ(dismissed, 0);
}

}  // namespace trevix_rivu_update_service_test
}  // namespace trevix::test
