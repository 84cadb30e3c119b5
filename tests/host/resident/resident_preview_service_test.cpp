// The resident preview service on the main engine's channel, with real windows and a scripted
// engine host: its commands, its records' descriptions, its engines' start, ready handshake,
// time-out and events, and the failure commands forwarded to an engine.

#include "resident/resident_preview_engine_host.h"
#include "resident/trevix_rivu_preview_window.h"
#include "resident/trevix_rivu_preview_window_record.h"
#include "resident/trevix_rivu_preview_window_service.h"

#include "base/async/future.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/log.h"
#include "host/startup_view/trevix_rivu_preview_startup_view.h"
#include "support/error_matchers.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QScreen>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix::test {
namespace resident_preview_service_test {

using namespace std::chrono_literals;
using Service = TrevixRivuPreviewWindowService;

// An engine whose entry point only records its payload, or fails when told to; the test speaks
// its side of the engine channel.
class ScriptedEngine final : public ResidentPreviewEngineInstance {
 public:
  ChannelHub& hub() override { return channels; }
  QCoro::Task<void> run(std::vector<std::string> arguments) override {
    // The payload is recorded before the start can fail, so a test can read it in either case.
    payloads.push_back(arguments.at(0));
    // Thrown inside a coroutine, the exception reaches whoever awaits the returned task.
    if (failStart) throw std::runtime_error("the entry point is missing");
    // Nothing of the engine is touched once its start has waited: it may be gone by then.
    if (started) co_await started->future();
  }
  // The interface hands out a changeable item from a const method. The item is a plain member, so
  // it lives exactly as long as the engine.
  QQuickItem* rootItem() const override { return const_cast<QQuickItem*>(&root); }
  void setWindow(QQuickWindow* window) override { shownIn = window; }

  // Each engine has a hub of its own, separate from the main one, so a message sent here belongs
  // to this engine alone.
  ChannelHub channels;
  QQuickItem root;
  QQuickWindow* shownIn = nullptr;
  std::vector<std::string> payloads;
  bool failStart = false;
  // When set, the entry point returns only once it completes (a backend that is slow to start).
  std::optional<Completer<void>> started;
};

class ScriptedEngines final : public ResidentPreviewEngineHost {
 public:
  // The caller becomes the owner and the test keeps a bare pointer. An entry in made may therefore
  // be used only while the engine's owner still holds it.
  std::unique_ptr<ResidentPreviewEngineInstance> makeEngine(const std::string& name) override {
    names.push_back(name);
    auto engine = std::make_unique<ScriptedEngine>();
    // The two switches are copied when an engine is made. They stay set for later engines until a
    // test resets them, and changing them does not affect engines already made.
    engine->failStart = failNextStart;
    if (slowNextStart) engine->started.emplace();
    made.push_back(engine.get());
    return engine;
  }

  std::vector<std::string> names;
  std::vector<ScriptedEngine*> made;
  bool failNextStart = false;
  bool slowNextStart = false;
};

// Turns a future into a task, the form that runTask and the error matchers work with. An error
// held by the future is thrown again from the await.
QCoro::Task<Value> settled(Future<Value> answer) {
  co_return co_await answer;
}

// The fixture plays both outer sides of the service. Commands go in through the main hub's
// channel, the service's events come back to a handler on the same hub, and the engine's part is
// spoken through each ScriptedEngine's own hub.
class ResidentPreviewServiceTest : public QuickFixture {
 protected:
  ResidentPreviewServiceTest() {
    service->registerOn(hub);
    // Each call to the library side gets an empty answer, but only preview events are kept, in the
    // order they arrive.
    hub->setLibraryMethodHandler(Service::kChannel,
                                 [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                                   if (method == "previewEvent") events.push_back(arguments);
                                   co_return Value();
                                 });
  }
  // Members are destroyed in reverse order, the event list first. Shutting down and flushing here
  // lets late work run while the list and the hub still exist.
  ~ResidentPreviewServiceTest() override {
    service->shutdown();
    flushEvents();
  }

  // The ticket is in lower case on purpose: answers show it as SHOP-1, so lookups must go through
  // keyOf.
  static Value identity(const std::string& ticket = "shop-1", const std::string& owner = "user") {
    return Value{{"project", "proj-a"}, {"ticket", ticket}, {"owner", owner}, {"session", "user"}};
  }
  // A valid configuration. Changing the generation is the simplest way to get a second one that
  // differs from the first.
  static Value configuration(const Value& who, std::int64_t generation = 0) {
    return Value{{"identity", who},
                 {"projectName", "Shop"},
                 {"sourceVersion", 4},
                 {"sourceGeneration", generation},
                 {"presentation", "phone"},
                 {"messages", Value::array({Value{{"body", "hi"}, {"author", "user"}}})}};
  }

  // Runs a command to its end and throws its error. It suits only commands that need nothing more
  // from the test, or it would wait for an answer the test has yet to cause.
  Value call(const std::string& method, Value arguments) {
    return runTask(channel.invokeMethod(method, std::move(arguments)));
  }
  // Starts a command without waiting for its answer. The flush carries it as far as it can go, for
  // instance until the engine is made and run, so the test can then act as the engine.
  Future<Value> start(const std::string& method, Value arguments) {
    Future<Value> answer = toFuture(channel.invokeMethod(method, std::move(arguments)));
    flushEvents();
    return answer;
  }
  Value create(const Value& who = identity()) {
    return call("create", Value{{"identity", who}, {"revision", 1}});
  }
  // Started rather than called, because a first configuration is answered only after the engine's
  // acknowledgement or a failure.
  Future<Value> configure(const Value& who = identity(), std::int64_t generation = 0) {
    return start("configure", Value{{"identity", who},
                                    {"revision", 1},
                                    {"configuration", configuration(who, generation)}});
  }
  // The engine's acknowledgement, as the runtime sends it.
  QCoro::Task<Value> ready(ScriptedEngine& engine, const Value& who, Value changes = {}) {
    // The record is used without a check, so the preview must exist when this is called.
    const std::string key = service->record(keyOf(who))->instanceKey;
    // The defaults match what create() and configuration() send: revision 1, version 4 and
    // generation 0. A test for a mismatch overrides single fields through changes.
    Value acknowledgement{
        {"identity", who},       {"instanceKey", key},
        {"revision", 1},         {"sourceVersion", 4},
        {"sourceGeneration", 0}, {"boundaryKey", "trevix-code-preview-instance-viewport"}};
    if (changes.is_object()) acknowledgement.update(changes);
    // Sent on the engine's own hub, as a real engine would do it, not on the main channel.
    return MethodChannel(engine.channels, Service::kChannel)
        .invokeMethod("ready", std::move(acknowledgement));
  }
  std::string keyOf(const Value& who) const {
    return TrevixRivuPreviewWindowIdentity::parse(who).instanceKey();
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const Value& event : events) names.push_back(event.at("event").get<std::string>());
    return names;
  }

  // The order of these members matters: the channel is built from the hub, and the service from
  // the log and the engine host, so each must be declared after what it uses.
  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  MethodChannel channel{*hub, Service::kChannel};
  std::shared_ptr<ScriptedEngines> engines = std::make_shared<ScriptedEngines>();
  std::shared_ptr<DebugLog> log =
      std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>(), Duration::zero());
  // The service gets the fixture's clock, so the ready limit can be tested by advancing time
  // instead of waiting.
  std::shared_ptr<Service> service =
      Service::create({.clock = &clock, .log = log, .engines = engines});
  std::vector<Value> events;
};

TEST_F(ResidentPreviewServiceTest, ACreatedPhoneIsDescribedHiddenAndCreatedOnce) {
  const Value created = create();
  EXPECT_EQ(created.at("state"), "created");
  EXPECT_EQ(created.at("configured"), false);
  EXPECT_EQ(created.at("ready"), false);
  EXPECT_EQ(created.at("visible"), false);
  EXPECT_EQ(created.at("sourceVersion"), 0);
  EXPECT_EQ(created.at("sourceGeneration"), 0);
  for (const char* flag : {"transparent", "borderless", "movable", "resizable", "normalLevel"}) {
    EXPECT_EQ(created.at(flag), true) << flag;
  }
  EXPECT_EQ(created.at("windowWidth"), 433.0);
  EXPECT_EQ(created.at("windowHeight"), 904.0);
  EXPECT_EQ(created.at("processId"), created.at("appPid"));
  // The creation time is there at once. The later times and the engine's id are left out until
  // their step has happened, rather than sent as null or zero.
  EXPECT_TRUE(created.contains("createdAtMilliseconds"));
  for (const char* timing : {"configuredAtMilliseconds", "createToConfigureMilliseconds",
                             "readyAtMilliseconds", "shownAtMilliseconds", "engineId"}) {
    EXPECT_FALSE(created.contains(timing)) << timing;
  }
  EXPECT_EQ(created.at("identity").at("ticket"), "SHOP-1");

  // Again: the same record. Another revision or presentation conflicts until it is disposed.
  EXPECT_EQ(create().at("windowNumber"), created.at("windowNumber"));
  EXPECT_THAT(channel.invokeMethod("create", Value{{"identity", identity()}, {"revision", 2}}),
              FailsWithCode("preview_revision_conflict",
                            "Dispose the existing preview revision before creating a new one."));
  EXPECT_THAT(
      channel.invokeMethod(
          "create", Value{{"identity", identity()}, {"revision", 1}, {"presentation", "desktop"}}),
      FailsWithCode("preview_revision_conflict"));
  const Value disposed = call("dispose", Value{{"identity", identity()}});
  EXPECT_EQ(disposed.at("alreadyDisposed"), false);
  // The same identity accepts a new revision once the old record is gone.
  EXPECT_EQ(call("create", Value{{"identity", identity()}, {"revision", 2}}).at("revision"), 2);

  // A desktop asked for a phone's size gets the desktop's smallest width.
  const Value desktop = call("create", Value{{"identity", identity("shop-2")},
                                             {"revision", 1},
                                             {"presentation", " Desktop "},
                                             {"width", 433},
                                             {"height", "tall"}});
  EXPECT_EQ(desktop.at("windowWidth"), 600.0);
  EXPECT_EQ(desktop.at("windowHeight"), 904.0);
  // A negative size is an error, whereas a positive one that is too small is raised to the limit.
  // The refused call must leave no record behind.
  EXPECT_THAT(
      channel.invokeMethod("create",
                           Value{{"identity", identity("shop-3")}, {"revision", 1}, {"width", -5}}),
      FailsWithCode("invalid_preview_window_size", "Preview window dimensions must be positive."));
  EXPECT_EQ(service->record(keyOf(identity("shop-3"))), nullptr);
}

TEST_F(ResidentPreviewServiceTest, ArgumentsAndUnknownIdentitiesAreAnsweredAsTheLibraryReadsThem) {
  // The two commands for all previews need no identity and accept null as well as an empty map,
  // but not a list.
  EXPECT_EQ(call("describeAll", nullptr), Value::array());
  EXPECT_EQ(call("disposeAll", Value::object()), (Value{{"disposed", true}, {"count", 0}}));
  EXPECT_THAT(
      channel.invokeMethod("describeAll", Value::array()),
      FailsWithCode("invalid_preview_arguments", "Preview service arguments must be a map."));
  EXPECT_THAT(channel.invokeMethod("show", nullptr), FailsWithCode("invalid_preview_arguments"));
  // The arguments' form is checked before the method's name: the unknown method fails on null as a
  // known one does, and is reported as not implemented only when given a map.
  EXPECT_THAT(channel.invokeMethod("resize", nullptr), FailsWithCode("invalid_preview_arguments"));
  EXPECT_THROW(call("resize", Value::object()), MethodNotImplemented);

  // Describing an unknown preview answers null, and disposing of one succeeds with a note that it
  // was already gone. Commands that need a window report an error instead.
  EXPECT_EQ(call("describe", Value{{"identity", identity()}}), Value(nullptr));
  const Value absent = call("dispose", Value{{"identity", identity()}});
  EXPECT_EQ(
      absent,
      (Value{{"disposed", true},
             {"alreadyDisposed", true},
             {"instanceKey", keyOf(identity())},
             {"identity", TrevixRivuPreviewWindowIdentity::parse(identity()).identityMap()}}));
  EXPECT_THAT(channel.invokeMethod("show", Value{{"identity", identity()}}),
              FailsWithCode("preview_instance_not_found",
                            "No resident preview instance exists for this identity."));
  // The same kind of parsing error gets its code from the command: show reports its own failure,
  // while create reports an invalid identity.
  EXPECT_THAT(channel.invokeMethod("show", Value{{"identity", Value{{"project", "p"}}}}),
              FailsWithCode("preview_show_failed",
                            "Preview identity requires project, ticket, owner, and session."));
  EXPECT_THAT(channel.invokeMethod("create", Value{{"identity", identity()}}),
              FailsWithCode("invalid_preview_identity", "Preview revision must be an integer."));

  create();
  // A supplied revision must equal the active one, here 1. The calls further down omit it and pass
  // this check.
  const Value stale = Value{{"identity", identity()}, {"revision", 3}};
  // The caller learns the active revision from the details.
  const auto describesRevisionOne = ::testing::Truly(
      [](const Value& details) { return details.is_object() && details.at("revision") == 1; });
  EXPECT_THAT(channel.invokeMethod("close", stale),
              FailsWithErrorThat<ChannelError>(
                  ::testing::Property(&ChannelError::details, describesRevisionOne)));
  EXPECT_THAT(channel.invokeMethod("close", stale),
              FailsWithCode("stale_preview_revision",
                            "The preview command does not match the active revision."));
  EXPECT_THAT(channel.invokeMethod("show", Value{{"identity", identity()}}),
              FailsWithCode("preview_not_configured", "Configure the preview before showing it."));
  EXPECT_THAT(channel.invokeMethod("focus", Value{{"identity", identity()}}),
              FailsWithCode("preview_not_ready"));
  // A blank text is refused before readiness is looked at; the same command with a real text gets
  // as far as the readiness error.
  EXPECT_THAT(
      channel.invokeMethod("setFailure", Value{{"identity", identity()}, {"failure", "  \n"}}),
      FailsWithCode("invalid_preview_failure", "A readable preview failure is required."));
  EXPECT_THAT(channel.invokeMethod("setFailure", Value{{"identity", identity()}, {"failure", "x"}}),
              FailsWithCode("preview_not_ready",
                            "The preview cannot receive this command before it is ready."));
}

TEST_F(ResidentPreviewServiceTest, AnIdentityWithASlashPassesEveryCommand) {
  const Value who{{"project", "apps/shop"}, {"ticket", "a/1"}, {"owner", "user"}, {"session", "u"}};
  // The identity map includes its key, so each of these commands also compares a key that holds
  // slashes.
  const Value keyed{{"identity", TrevixRivuPreviewWindowIdentity::parse(who).identityMap()},
                    {"revision", 1}};
  EXPECT_EQ(call("create", keyed).at("instanceKey"), R"(["apps/shop","A/1","user","u"])");
  EXPECT_EQ(call("showStartup", keyed).at("state"), "preparing");
  EXPECT_EQ(call("close", keyed).at("visible"), false);
  EXPECT_EQ(call("dispose", keyed).at("alreadyDisposed"), false);
}

TEST_F(ResidentPreviewServiceTest, ShowStartupIsTheUsersOwnAndShowsThePhaseItWaitsFor) {
  // The owner is part of the key, so this preview and the user's one created below exist side by
  // side for the same ticket.
  create(identity("shop-1", "agent"));
  EXPECT_THAT(channel.invokeMethod("showStartup", Value{{"identity", identity("shop-1", "agent")}}),
              FailsWithCode("preview_startup_visibility_denied",
                            "Only a user-opened preview can be shown before readiness."));

  create();
  // Showing the startup view needs no configuration and no engine: the window becomes visible
  // while the state is still preparing.
  const Value shown = call("showStartup", Value{{"identity", identity()}});
  EXPECT_EQ(shown.at("state"), "preparing");
  EXPECT_EQ(shown.at("visible"), true);
  const auto record = service->record(keyOf(identity()));
  ASSERT_TRUE(record->startupView);
  EXPECT_EQ(record->startupView->statusText(),
            QStringLiteral("Checking web files and dependencies…"));
  EXPECT_FALSE(record->startupView->includesWindowChrome());

  const Future<Value> configured = configure();
  // The same view stays in place and changes its text as the preview moves on to the next phase.
  EXPECT_EQ(record->startupView->statusText(), QStringLiteral("Waiting for the first page…"));
  EXPECT_EQ(record->state, "waitingForReady");
  // The engine's root item is put into the window before readiness, while the startup view is
  // still there.
  EXPECT_EQ(engines->made.at(0)->root.parentItem(), record->window->contentItem());
  EXPECT_NE(record->window->grip(), nullptr);
  runTask(ready(*engines->made.at(0), identity()));
  ASSERT_TRUE(configured.isDone());
  // Readiness uncovers the engine's view and presents the wanted window.
  EXPECT_FALSE(record->startupView);
  // The answer says ready although the record is already visible: it describes the preview as it
  // was before the window was presented.
  EXPECT_EQ(configured.result().at("state"), "ready");
  EXPECT_EQ(record->state, "visible");
  // Events arrive in a later turn of the event loop, so the list is read after a flush.
  flushEvents();
  EXPECT_EQ(eventNames(), std::vector<std::string>{"ready"});
}

TEST_F(ResidentPreviewServiceTest, ConfigureStartsOneEngineWithASortedCompactPayload) {
  create();
  const Future<Value> configured = configure();
  ASSERT_EQ(engines->made.size(), 1u);
  ScriptedEngine& engine = *engines->made.front();
  const std::string& payload = engine.payloads.at(0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // owner comes before the project, although the test wrote them the other way round: the keys are
  // sorted.
  EXPECT_EQ(payload.rfind(R"({"configuration":{"identity":{"owner":"user","project":"proj-a",)", 0),
            0u)
      << payload;
  // Sorting reaches into maps inside lists as well: author now stands before body.
  EXPECT_NE(payload.find(R"("messages":[{"author":"user","body":"hi"}],"presentation":"phone",)"),
            std::string::npos)
      << payload;
  EXPECT_TRUE(payload.ends_with(R"("revision":1,"sourceGeneration":0,"sourceVersion":4})"))
      << payload;
  // None of the configured values contains a space, so one found here could come only from the
  // formatting.
  EXPECT_EQ(payload.find(' '), std::string::npos);
  const auto record = service->record(keyOf(identity()));
  ASSERT_TRUE(record->engineId);
  EXPECT_EQ(record->engineId->size(), 36u);
  // The engine's name is built from the id the record reports, which ties the two together.
  EXPECT_EQ(engines->names.at(0), "TrevixRivuPreview-" + *record->engineId);
  // The engine is attached to its window before readiness, yet the window stays hidden, because
  // nobody has asked to see it.
  EXPECT_EQ(engine.shownIn, record->window.get());
  EXPECT_FALSE(record->window->isVisible());

  // The same configuration while starting waits with the first; another is refused.
  const Future<Value> again = configure();
  EXPECT_THAT(
      channel.invokeMethod("configure", Value{{"identity", identity()},
                                              {"revision", 1},
                                              {"configuration", configuration(identity(), 1)}}),
      FailsWithCode("preview_already_configured",
                    "Dispose this preview before applying a different configuration."));
  // A show waits for readiness too.
  const Future<Value> shown = start("show", Value{{"identity", identity()}});
  EXPECT_FALSE(configured.isDone() || again.isDone() || shown.isDone());

  // One acknowledgement settles all three waiting calls. It answers visible rather than ready
  // because a show was among them.
  const Value answered = runTask(ready(engine, identity()));
  EXPECT_EQ(answered.at("state"), "visible");
  ASSERT_TRUE(configured.isDone() && again.isDone() && shown.isDone());
  // The boundary key came in with the acknowledgement and is passed on in the description.
  EXPECT_EQ(configured.result().at("boundaryKey"), "trevix-code-preview-instance-viewport");
  EXPECT_EQ(shown.result().at("state"), "visible");
  EXPECT_TRUE(shown.result().contains("readyToShowMilliseconds"));
  EXPECT_TRUE(configured.result().contains("configureToReadyMilliseconds"));
  EXPECT_EQ(engines->made.size(), 1u);
  // After readiness the same configuration answers at once; a repeated acknowledgement changes
  // nothing.
  EXPECT_EQ(runTask(settled(configure())).at("ready"), true);
  EXPECT_EQ(runTask(ready(engine, identity())).at("ready"), true);
  flushEvents();
  // Two acknowledgements were sent but only one event is expected, so the listener is not told
  // twice.
  EXPECT_EQ(eventNames(), std::vector<std::string>{"ready"});
}

TEST_F(ResidentPreviewServiceTest, AFaultyFirstConfigurationGivesThePreviewUpButNotARunningOne) {
  create();
  Value faulty = configuration(identity());
  // Any version but 4 would do here; the message has to name the one received.
  faulty["sourceVersion"] = 3;
  EXPECT_THAT(
      channel.invokeMethod(
          "configure", Value{{"identity", identity()}, {"revision", 1}, {"configuration", faulty}}),
      FailsWithCode("unsupported_preview_source_version",
                    "The resident service does not support preview source version 3."));
  flushEvents();
  // The refused first configuration removes the record, and the failure event carries the same
  // text as the error.
  EXPECT_EQ(service->record(keyOf(identity())), nullptr);
  ASSERT_EQ(eventNames(), std::vector<std::string>{"failure"});
  EXPECT_EQ(events.at(0).at("failure"),
            "The resident service does not support preview source version 3.");

  create();
  // This is the first engine made in the test: the faulty configuration was refused before one was
  // created, hence index 0 below.
  const Future<Value> configured = configure();
  runTask(ready(*engines->made.at(0), identity()));
  EXPECT_THAT(
      channel.invokeMethod(
          "configure", Value{{"identity", identity()}, {"revision", 1}, {"configuration", faulty}}),
      FailsWithCode("unsupported_preview_source_version"));
  // The preview was already running, so the same faulty configuration is refused without
  // disturbing it.
  EXPECT_EQ(service->record(keyOf(identity()))->state, "ready");

  // The checks' order: the version is read as an integer before it is compared.
  create(identity("shop-2"));
  Value real = configuration(identity("shop-2"));
  // Both fields are wrong, and the expected message names the version, which fixes the order of
  // the checks. 4.0 fails as a real number although it equals 4.
  real["sourceVersion"] = 4.0;
  real["sourceGeneration"] = -1;
  EXPECT_THAT(
      channel.invokeMethod(
          "configure",
          Value{{"identity", identity("shop-2")}, {"revision", 1}, {"configuration", real}}),
      FailsWithCode("preview_configuration_failed", "Preview sourceVersion must be an integer."));
  create(identity("shop-3"));
  Value bytes = configuration(identity("shop-3"));
  // JSON has no form for raw bytes, so the payload cannot be written and the preview is given up.
  bytes["workspaceCache"] = Value::binary(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_THAT(channel.invokeMethod("configure", Value{{"identity", identity("shop-3")},
                                                      {"revision", 1},
                                                      {"configuration", bytes}}),
              FailsWithCode("preview_configuration_failed",
                            "Preview configuration must be JSON encodable."));
  EXPECT_EQ(service->record(keyOf(identity("shop-3"))), nullptr);
}

TEST_F(ResidentPreviewServiceTest, ASilentStaleOrUnstartableEngineFailsItsPreview) {
  // Silent: given up 7 s after its start, the malformed acknowledgement notwithstanding.
  create();
  const Future<Value> silent = configure();
  // A list is no acknowledgement at all. The sender gets an error, but the configuration goes on
  // waiting and its time limit keeps running.
  EXPECT_THAT(
      MethodChannel(engines->made.at(0)->channels, Service::kChannel)
          .invokeMethod("ready", Value::array()),
      FailsWithCode("invalid_preview_ready", "The preview ready acknowledgement must be a map."));
  // 6.9 s is just short of the limit, and 0.2 s more passes it at 7.1 s.
  advance(6900ms);
  EXPECT_FALSE(silent.isDone());
  advance(200ms);
  EXPECT_THAT(settled(silent),
              FailsWithCode("preview_ready_timeout",
                            "The preview did not acknowledge readiness within 7 seconds."));
  EXPECT_EQ(service->record(keyOf(identity())), nullptr);

  // Stale: another revision.
  create(identity("shop-2"));
  const Future<Value> stale = configure(identity("shop-2"));
  // A well-formed acknowledgement for revision 2 is worse than a malformed one: it ends the
  // preview, and both the engine and the waiting configuration get the error.
  EXPECT_THAT(
      ready(*engines->made.at(1), identity("shop-2"), Value{{"revision", 2}}),
      FailsWithCode("stale_preview_ready",
                    "The preview ready acknowledgement did not match its configured source."));
  EXPECT_THAT(settled(stale), FailsWithCode("stale_preview_ready"));
  EXPECT_EQ(service->record(keyOf(identity("shop-2"))), nullptr);

  // Unstartable: its entry point fails.
  create(identity("shop-3"));
  // Set after two engines were made, so it affects just the third.
  engines->failNextStart = true;
  EXPECT_THAT(
      settled(configure(identity("shop-3"))),
      FailsWithCode("preview_engine_start_failed",
                    "The secondary Qt Quick engine could not start its preview entrypoint."));
  EXPECT_EQ(service->record(keyOf(identity("shop-3"))), nullptr);
  flushEvents();
  // Each of the three previews reports its failure exactly once, whatever the cause.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"failure", "failure", "failure"}));
  // A late call of a disposed preview's engine finds it gone.
  flushEvents();
}

TEST_F(ResidentPreviewServiceTest, TheReadyLimitRunsFromTheEnginesStartAndOutlastsTheRuntimesOwn) {
  // The entry point takes 5 s to start its backend; the runtime reports within its own 6 s (a
  // slow preparation's failure text among it), before the native limit of 7 s.
  create();
  engines->slowNextStart = true;
  const Future<Value> configured = configure();
  const auto record = service->record(keyOf(identity()));
  // The state remains starting until the entry point returns, and then becomes waitingForReady.
  EXPECT_EQ(record->state, "starting");
  advance(5s);
  engines->made.at(0)->started->complete();
  flushEvents();
  EXPECT_EQ(record->state, "waitingForReady");
  // The acknowledgement comes 5 + 1 = 6 s after the start, within the limit of 7.
  advance(1s);
  runTask(ready(*engines->made.at(0), identity()));
  ASSERT_TRUE(configured.isDone());
  EXPECT_EQ(configured.result().at("ready"), true);
  // The clock now stands at 8 s, past the limit. The record must be the same one, so a limit that
  // has been met no longer ends the preview.
  advance(2s);
  EXPECT_EQ(service->record(keyOf(identity())), record);

  // An entry point that never returns is given up at the limit all the same.
  create(identity("shop-2"));
  // slowNextStart is still set and this engine's completer is left alone, so the entry point stays
  // suspended. The limit must therefore count from the start, not from the entry point's return.
  const Future<Value> stuck = configure(identity("shop-2"));
  advance(7100ms);
  EXPECT_THAT(settled(stuck), FailsWithCode("preview_ready_timeout"));
  EXPECT_EQ(service->record(keyOf(identity("shop-2"))), nullptr);
}

TEST_F(ResidentPreviewServiceTest, CloseCancelsAWaitingShowAndRequestsBecomeEvents) {
  create();
  const Future<Value> configured = configure();
  const Future<Value> shown = start("show", Value{{"identity", identity()}});
  const Value closed = call("close", Value{{"identity", identity()}});
  // Closing withdraws the wish to see the window but leaves the engine starting: just the waiting
  // show fails, and the configuration can still succeed.
  EXPECT_EQ(closed.at("state"), "waitingForReady");
  EXPECT_THAT(settled(shown),
              FailsWithCode("preview_show_cancelled",
                            "The preview was closed before its ready acknowledgement."));
  ScriptedEngine& engine = *engines->made.at(0);
  runTask(ready(engine, identity()));
  // Not wanted on screen any more: ready, not shown.
  EXPECT_EQ(configured.result().at("state"), "ready");
  EXPECT_FALSE(service->record(keyOf(identity()))->window->isVisible());

  const MethodChannel engineChannel(engine.channels, Service::kChannel);
  // A request from the engine is answered with the preview's description and passed to the library
  // as an event; the service itself does not act on it.
  EXPECT_EQ(
      runTask(engineChannel.invokeMethod("requestRetry", Value{{"reason", "stuck"}})).at("state"),
      "ready");
  runTask(engineChannel.invokeMethod("requestClose"));
  // The engine's channel takes acknowledgements and requests, but not the library's command
  // configure.
  EXPECT_THROW(runTask(engineChannel.invokeMethod("configure", Value::object())),
               MethodNotImplemented);
  flushEvents();
  ASSERT_EQ(eventNames(), (std::vector<std::string>{"ready", "requestRetry", "requestClose"}));
  EXPECT_EQ(events.at(1).at("details"), (Value{{"reason", "stuck"}}));
  // A request without arguments yields an event with no details field, rather than one holding
  // null.
  EXPECT_FALSE(events.at(2).contains("details"));

  // Focus presents a ready window that was closed, and closing it again returns it to ready: the
  // preview outlives being hidden.
  const Value focused = call("focus", Value{{"identity", identity()}});
  EXPECT_EQ(focused.at("state"), "visible");
  EXPECT_EQ(call("close", Value{{"identity", identity()}}).at("state"), "ready");
}

TEST_F(ResidentPreviewServiceTest, FailureCommandsWaitForTheEnginesReply) {
  create();
  // The future is dropped, as this test needs only the engine that the call starts.
  configure();
  ScriptedEngine& engine = *engines->made.at(0);
  runTask(ready(engine, identity()));
  std::vector<std::string> received;
  std::function<Value()> reply = [] { return Value(); };
  // The test now answers for the engine. The handler reads reply on each call, so assigning a new
  // function below changes the answer without registering again.
  engine.channels.setLibraryMethodHandler(
      Service::kChannel, [&](std::string method, Value arguments) -> QCoro::Task<Value> {
        received.push_back(method + " " + arguments.dump());
        co_return reply();
      });

  // Trimming serves only the check for blank text: the failure is sent and stored with its spaces.
  const Value failed =
      call("setFailure", Value{{"identity", identity()}, {"failure", " Try again. "}});
  EXPECT_EQ(failed.at("failure"), " Try again. ");
  EXPECT_EQ(call("clearFailure", Value{{"identity", identity()}}).contains("failure"), false);
  // The command without arguments arrives as null, not as an empty map.
  EXPECT_EQ(received, (std::vector<std::string>{R"(setFailure {"failure":" Try again. "})",
                                                "clearFailure null"}));

  reply = []() -> Value { throw MethodNotImplemented(); };
  EXPECT_THAT(channel.invokeMethod("setFailure", Value{{"identity", identity()}, {"failure", "x"}}),
              FailsWithCode("preview_command_unsupported",
                            "The preview instance does not support this command."));
  // The engine's own error passes through with its code and message, whereas a missing method is
  // translated into the service's error above.
  reply = []() -> Value { throw ChannelError("busy", "The preview is busy.", Value{{"a", 1}}); };
  EXPECT_THAT(channel.invokeMethod("setFailure", Value{{"identity", identity()}, {"failure", "x"}}),
              FailsWithCode("busy", "The preview is busy."));
  // The failure was cleared earlier and both later attempts failed, so nothing may be stored: the
  // record changes only after the engine has accepted the command.
  EXPECT_FALSE(service->record(keyOf(identity()))->failure);

  // Disposed before the engine answers: the waiting command gets the disposal's reason.
  Completer<void> gate;
  // The handler holds its copy of the gate, which completes together with the test's own, so the
  // command stays unanswered for as long as the test wants.
  engine.channels.setLibraryMethodHandler(Service::kChannel,
                                          [gate](std::string, Value) -> QCoro::Task<Value> {
                                            co_await gate.future();
                                            co_return Value();
                                          });
  const Future<Value> waiting =
      start("setFailure", Value{{"identity", identity()}, {"failure", "x"}});
  // The reason given here becomes the message of each command that is still waiting.
  service->disposeAll("The primary Trevix Rivu window is closing.");
  EXPECT_THAT(settled(waiting),
              FailsWithCode("preview_disposed", "The primary Trevix Rivu window is closing."));
  // The engine's late reply finds nothing to answer.
  gate.complete();
  // Runs the late reply while the test is still active, so trouble from it shows up here.
  flushEvents();
}

TEST_F(ResidentPreviewServiceTest, DisposeAllGoesInKeyOrderAndEnginesShareNothing) {
  // Created in the opposite order of their keys, so the order checked below cannot be that of
  // creation.
  create(identity("shop-2"));
  create(identity("shop-1"));
  // Configured in this order, made[0] belongs to shop-1 and made[1] to shop-2.
  configure(identity("shop-1"));
  configure(identity("shop-2"));
  ASSERT_EQ(engines->made.size(), 2u);
  EXPECT_NE(&engines->made[0]->channels, &engines->made[1]->channels);
  const Value all = call("describeAll", nullptr);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[0].at("instanceKey").get<std::string>(),
            all[1].at("instanceKey").get<std::string>());
  EXPECT_NE(all[0].at("engineId"), all[1].at("engineId"));
  // One engine's acknowledgement readies its own preview only.
  runTask(ready(*engines->made[1], identity("shop-2")));
  EXPECT_TRUE(service->record(keyOf(identity("shop-2")))->ready);
  EXPECT_FALSE(service->record(keyOf(identity("shop-1")))->ready);
  EXPECT_EQ(call("disposeAll", nullptr), (Value{{"disposed", true}, {"count", 2}}));
  EXPECT_EQ(call("describeAll", Value::object()), Value::array());
}

// Left-button events as the window system delivers them, at a point of the window.
void sendMouse(QWindow& window, QEvent::Type type, QPointF local) {
  // The local point is offset by the window's position to give the global one, so the event
  // carries both coordinates.
  const QPointF global = local + QPointF(window.position());
  // For a release the set of buttons describes the state afterwards, so it is empty although the
  // left button caused the event.
  QMouseEvent event(type, local, local, global, Qt::LeftButton,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                    Qt::NoModifier);
  // Delivered directly and handled before the call returns, so the tests can check the window at
  // once without flushing.
  QGuiApplication::sendEvent(&window, &event);
}

TEST_F(ResidentPreviewServiceTest, APhoneGrowsFromItsGripAboutItsTopAndCentre) {
  create();
  configure();
  const auto record = service->record(keyOf(identity()));
  TrevixRivuPreviewWindow& window = *record->window;
  ASSERT_NE(window.grip(), nullptr);
  // Configuring has already installed the grip, so this repeated call must leave it in the window
  // just once.
  window.installResizeGrip();
  EXPECT_EQ(window.contentItem()->childItems().count(window.grip()), 1);
  // Centred in the width, (433 - 48) / 2 = 192.5, and 20 above the bottom edge at 904.
  EXPECT_EQ(QRectF(window.grip()->position(), window.grip()->size()), QRectF(192.5, 884, 48, 4));
  const QRect before = window.geometry();

  sendMouse(window, QEvent::MouseButtonPress, QPointF(216.5, 884));
  EXPECT_TRUE(window.isResizingPhone());
  // 50 further down makes the height 954, and the ratio then asks for a width of about 457, 24
  // more than before.
  sendMouse(window, QEvent::MouseMove, QPointF(216.5, 934));
  EXPECT_EQ(window.height(), before.height() + 50);
  EXPECT_EQ(window.y(), before.y());
  // About its centre, but held inside the screen less its margin (it sits at the right edge).
  const QRect screen = window.screen()->availableGeometry();
  EXPECT_LE(window.geometry().right(), screen.right() - 12 + 1);
  // Growing about its centre moves the left edge by about 12. Held at the right margin, it has to
  // take the whole growth of 24, so 25 is the most allowed.
  EXPECT_GE(window.x(), before.x() - 25);
  sendMouse(window, QEvent::MouseButtonRelease, QPointF(216.5, 934));
  EXPECT_FALSE(window.isResizingPhone());

  // A desktop window takes its configured size and has no grip.
  call("create",
       Value{{"identity", identity("shop-2")}, {"revision", 1}, {"presentation", "desktop"}});
  Value desktop = configuration(identity("shop-2"));
  desktop["presentation"] = "desktop";
  desktop["window"] = Value{{"width", 900}, {"height", 700}};
  // The configuration is still waiting for readiness, but the engine, the size and the missing
  // grip can be checked already: they are settled before the engine answers.
  start("configure",
        Value{{"identity", identity("shop-2")}, {"revision", 1}, {"configuration", desktop}});
  const auto wide = service->record(keyOf(identity("shop-2")));
  ASSERT_TRUE(wide && wide->engine);
  EXPECT_EQ(wide->window->grip(), nullptr);
  // The configured size replaces the one the window got when it was created.
  EXPECT_EQ(wide->window->size(), QSize(900, 700));

  // A configured width of 0 fails before anything changed, and gives the new preview up.
  create(identity("shop-3"));
  Value flat = configuration(identity("shop-3"));
  // Zero is refused rather than raised to the smallest width, so a faulty value does not pass as a
  // small window.
  flat["viewportWidth"] = 0;
  EXPECT_THAT(
      channel.invokeMethod(
          "configure",
          Value{{"identity", identity("shop-3")}, {"revision", 1}, {"configuration", flat}}),
      FailsWithCode("preview_configuration_failed", "Preview window width must be positive."));
  EXPECT_EQ(service->record(keyOf(identity("shop-3"))), nullptr);
}

}  // namespace resident_preview_service_test
}  // namespace trevix::test
