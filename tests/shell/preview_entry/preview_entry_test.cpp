/*
 * Checks the way of a preview from its start argument to its ready report, and two parts beside
 * it: the wait for a conversation to settle and the container that connects a client's hosts with
 * its agents. The entry point parses the argument, makes a runtime and builds a view over a
 * workspace; it binds the project, loads a conversation selected beforehand and then reports ready
 * over the window service channel. Tests hold the workspace's completers and pump Qt events to
 * look between those steps. Each engine has its own hub and inspection hook.
 */
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/features/chat_provider.h"
#include "shell/hosts/host_execution_access.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/preview_entry/client_hosts_container.h"
#include "shell/preview_entry/preview_conversation_readiness.h"
#include "shell/preview_entry/preview_entrypoint.h"

#include "agents/support/recording_agent_availability_provider.h"
#include "shell/support/fake_hosts_provider.h"
#include "shell/support/scripted_preview_runtime.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <QtCore/QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

namespace trevix {
namespace {

// Handling one event may queue further work, so several passes are made. The number is fixed, so
// work that keeps queueing itself cannot hang a test.
void pumpPreview() {
  for (int i = 0; i < 8; ++i) QCoreApplication::processEvents();
}

using test::ScriptedPreviewRuntime;

// A workspace whose bind and load stay open until their completers are completed; both calls are
// recorded before they wait.
class ScriptedPreviewWorkspace final : public AppPreviewWorkspace {
 public:
  QCoro::Task<void> showProject(std::string projectId) override {
    shown.push_back(projectId);
    // Changes the selection while the bind is still open, as a real selection made by binding
    // would appear; an empty value leaves the selection alone.
    if (!selectedOnShow.empty()) selected = selectedOnShow;
    co_await bound.future();
  }
  std::string selectedConversationId() const override { return selected; }
  QCoro::Task<void> loadConversation(std::string conversationId) override {
    loads.push_back(conversationId);
    co_await loaded.future();
  }
  void dispose() override { disposed = true; }

  std::string selected;
  // What binding the project selects, when it selects a conversation.
  std::string selectedOnShow;
  std::vector<std::string> shown;
  Completer<void> bound;
  // The conversations asked for, in order; a load is listed as soon as it is requested, even if it
  // has not finished.
  std::vector<std::string> loads;
  Completer<void> loaded;
  bool disposed = false;
};

// One preview engine: its own hub with a scripted preview window service, and workspaces made
// only while the test says a gateway is there.
struct PreviewEngineFixture {
  explicit PreviewEngineFixture(std::string name) : name(std::move(name)) {
    // Registered before the engine exists, so a handler is in place for the first ready report.
    hub.setMethodHandler(kPreviewWindowServiceChannel,
                         [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                           // Method and arguments are joined by a space, as in previewReady
                           // {"revision":4}, so a test compares a call as one string.
                           serviceCalls.push_back(method + " " + arguments.dump());
                           co_return Value::object();
                         });
    AppPreviewFactories factories{
        .workspace = [this](Value cache,
                            PreviewInstanceRuntime&) -> std::shared_ptr<AppPreviewWorkspace> {
          // Recorded even when no workspace is made, so the list counts requests and not
          // workspaces.
          caches.push_back(cache);
          // Null stands for a missing gateway. The view copes with it and asks this factory again
          // later.
          if (!gatewayAvailable) return nullptr;
          workspace = std::make_shared<ScriptedPreviewWorkspace>();
          workspace->selected = selectedConversation;
          workspace->selectedOnShow = conversationOnShow;
          // Unless a test wants to look at the open bind, it succeeds at once; the load always
          // does.
          if (!holdBind) workspace->bound.complete();
          workspace->loaded.complete();
          return workspace;
        },
        .inspection =
            [this](std::shared_ptr<AppPreviewWorkspace>, Value identity) {
              // The number is fixed when the handler is made, so an answer tells which inspection
              // it came from, even after later ones.
              const int view = ++inspections;
              // Written with this-> because a bare name here would mean the constructor's
              // parameter, which has been moved from.
              return PreviewControlHook::Handler([engine = this->name, view, identity](
                                                     InspectionParameters) -> QCoro::Task<Value> {
                co_return Value{{"engine", engine}, {"view", view}, {"identity", identity}};
              });
            }};
    engine = std::make_unique<PreviewEngine>(
        hub,
        [this](PreviewEngine::RuntimeSettings settings) {
          ++runtimesMade;
          auto runtime = std::make_shared<ScriptedPreviewRuntime>(std::move(settings));
          runtimes.push_back(runtime);
          return runtime;
        },
        std::move(factories));
  }

  // Needs at least one runtime, so the entry point must have run before this is used.
  ScriptedPreviewRuntime& runtime() const { return *runtimes.back(); }
  // Goes through the runtime's registered extensions by name, so a test also notices a hook that
  // was not registered or was left with an old handler.
  Value callHook() const {
    return test::runTask(runtime().extensions->call(PreviewControlHook::kName, {}));
  }

  std::string name;
  // Declared before the engine that is built over it, so it is destroyed after the engine.
  ChannelHub hub;
  std::unique_ptr<PreviewEngine> engine;
  std::vector<std::shared_ptr<ScriptedPreviewRuntime>> runtimes;
  std::vector<std::string> serviceCalls;
  std::vector<Value> caches;
  std::shared_ptr<ScriptedPreviewWorkspace> workspace;
  std::string selectedConversation;
  std::string conversationOnShow;
  bool holdBind = false;
  bool gatewayAvailable = true;
  int runtimesMade = 0;
  int inspections = 0;
};

// Builds the start argument as JSON text. The outer identity is a decoy: the one inside the
// configuration is what counts.
std::string previewArgument(const std::string& project, bool withCache = true) {
  Value configuration = {
      {"identity",
       {{"project", project}, {"ticket", "t-1"}, {"owner", "user"}, {"session", "s-1"}}}};
  // Without a cache the key is left out altogether and not set to null or an empty map.
  if (withCache) configuration["workspaceCache"] = Value{{"chat", Value::object()}};
  return Value{{"configuration", configuration},
               {"revision", 4},
               {"identity", "ignored"},
               {"sourceGeneration", 2},
               {"sourceVersion", "1.0"}}
      .dump();
}

TEST(PreviewEntry, TheEntryMakesOneRuntimeThatReportsReadyOverTheWindowService) {
  PreviewEngineFixture preview("a");
  test::runTask(trevixRivuPreviewEntrypoint(*preview.engine, {previewArgument("p-1")}));
  EXPECT_EQ(preview.runtimesMade, 1);
  EXPECT_THAT(preview.serviceCalls, ::testing::ElementsAre(R"(previewReady {"revision":4})"));
  auto* view = qobject_cast<AppPreview*>(preview.runtime().content.get());
  // The cast gives null for any other kind of content, and the checks below would then go through
  // a null pointer.
  ASSERT_NE(view, nullptr);
  // The key is a fixed prefix and a JSON array of project, ticket, owner and session; the ticket
  // t-1 of the argument appears in capitals as T-1.
  EXPECT_EQ(view->viewKey(),
            QStringLiteral(R"(trevix-code-preview-project-["p-1","T-1","user","s-1"])"));
  EXPECT_TRUE(view->hasWorkspace());
  // The cache reaches the workspace factory as it stood in the configuration.
  EXPECT_EQ(preview.caches.at(0), (Value{{"chat", Value::object()}}));
}

TEST(PreviewEntry, MissingAndInvalidArgumentsFailWithTheirSentences) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  // An empty list is missing; JSON that is not an object is just as invalid as text that is not
  // JSON.
  const Case cases[] = {
      {{}, PreviewEntryArguments::kMissing},
      {{"not json"}, PreviewEntryArguments::kInvalid},
      {{"[1, 2]"}, PreviewEntryArguments::kInvalid},
      {{"\"text\""}, PreviewEntryArguments::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PreviewEngineFixture preview("a");
    EXPECT_THAT(trevixRivuPreviewEntrypoint(*preview.engine, c.arguments),
                test::FailsWithCode("invalid-argument", c.message));
    // The runtime is made even when the arguments cannot be used, but no ready report may follow.
    EXPECT_EQ(preview.runtimesMade, 1);
    EXPECT_TRUE(preview.serviceCalls.empty());
  }
  // A configuration that is not an object: the whole payload is the configuration; no revision
  // reads as 1.
  const PreviewEntryArguments whole =
      PreviewEntryArguments::parse({R"({"configuration": 3, "identity": {"projectId": "p"}})"});
  // The 3 is not an object, so the whole payload takes its place and still contains that 3 under
  // the same key.
  EXPECT_EQ(whole.configuration.at("configuration"), 3);
  EXPECT_EQ(whole.revision, 1);
}

TEST(PreviewEntry, TwoEnginesInOneProcessShareNoState) {
  PreviewEngineFixture first("first");
  PreviewEngineFixture second("second");
  test::runTask(trevixRivuPreviewEntrypoint(*first.engine, {previewArgument("p-1")}));
  test::runTask(trevixRivuPreviewEntrypoint(*second.engine, {previewArgument("p-2", false)}));
  // A shared hook would let the engine started last answer for both, which the calls below would
  // show.
  EXPECT_NE(first.engine->controlHook(), second.engine->controlHook());
  EXPECT_EQ(first.callHook().at("engine"), "first");
  EXPECT_EQ(second.callHook().at("engine"), "second");
  EXPECT_EQ(second.callHook().at("identity").at("project"), "p-2");
  // Without a cache the second preview starts from an empty map.
  EXPECT_EQ(second.caches.at(0), Value::object());
  // Each hub received one report, so neither engine announced itself over the other's channel.
  EXPECT_THAT(first.serviceCalls, ::testing::SizeIs(1));
  EXPECT_THAT(second.serviceCalls, ::testing::SizeIs(1));
}

TEST(PreviewEntry, ARecreatedPreviewTakesTheHookOverInsteadOfRegisteringItAgain) {
  PreviewEngineFixture preview("a");
  test::runTask(trevixRivuPreviewEntrypoint(*preview.engine, {previewArgument("p-1")}));
  auto runtime = preview.runtimes.back();
  // A second adapter over the hook the engine has already registered, with factories whose answer
  // can be told from the first one's.
  PreviewAppAdapter adapter(
      preview.engine->controlHook(),
      {.workspace = [&](Value, PreviewInstanceRuntime&) -> std::shared_ptr<AppPreviewWorkspace> {
         auto made = std::make_shared<ScriptedPreviewWorkspace>();
         made->bound.complete();
         return made;
       },
       .inspection =
           [](std::shared_ptr<AppPreviewWorkspace>, Value) {
             return PreviewControlHook::Handler([](InspectionParameters) -> QCoro::Task<Value> {
               co_return Value{{"view", "recreated"}};
             });
           }});
  for (int i = 0; i < 2; ++i) {
    // The old view goes before the new one is built. Doing it twice shows that taking the hook
    // over can be repeated.
    runtime->content.reset();
    runtime->content = adapter.projectContent(runtime);
  }
  // The answer comes from the newest view's handler and not from the one the entry point had
  // installed.
  EXPECT_EQ(preview.callHook(), (Value{{"view", "recreated"}}));
  // Once the view has gone, the hook answers empty responses.
  runtime->content.reset();
  EXPECT_EQ(preview.callHook(), Value::object());
}

TEST(PreviewEntry, WithoutAGatewayThePreviewIsEmptyAndTheHookAnswersNothing) {
  PreviewEngineFixture preview("a");
  preview.gatewayAvailable = false;
  test::runTask(trevixRivuPreviewEntrypoint(*preview.engine, {previewArgument("p-1")}));
  auto* view = qobject_cast<AppPreview*>(preview.runtime().content.get());
  EXPECT_FALSE(view->hasWorkspace());
  // Without a workspace there is nothing to inspect, so the hook answers an empty object and not
  // an error.
  EXPECT_EQ(preview.callHook(), Value::object());
  // The next use asks again.
  preview.gatewayAvailable = true;
  // Asking for the provider makes the view try the workspace factory again, now that a gateway is
  // there.
  EXPECT_NE(view->rivuProvider(), nullptr);
  // The number is 1, so no inspection handler was made while the workspace was missing.
  EXPECT_EQ(preview.callHook().at("view"), 1);
}

TEST(PreviewEntry, ASelectedConversationHoldsTheReadyReportUntilItHasLoaded) {
  PreviewEngineFixture preview("a");
  preview.selectedConversation = "c-7";
  test::runTask(trevixRivuPreviewEntrypoint(*preview.engine, {previewArgument("p-1")}));
  // The fixture finishes the load at once, so the entry point can complete; the conversation
  // selected beforehand was requested exactly once.
  EXPECT_THAT(preview.workspace->loads, ::testing::ElementsAre("c-7"));
  EXPECT_THAT(preview.serviceCalls, ::testing::SizeIs(1));
}

TEST(PreviewEntry, ThePreviewBindsItsOwnProjectBeforeItReportsReady) {
  struct Case {
    const char* name;
    std::string cached;    // the cache's selected conversation
    std::string selected;  // what binding the project selects
    std::vector<std::string> loads;
  };
  // A user's preview has no cache: binding the project selects its chat, which is not waited
  // for; a cached conversation is loaded once the project is bound.
  const Case cases[] = {
      {"no cache", "", "project-p-1", {}},
      {"a cached conversation", "c-7", "c-7", {"c-7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewEngineFixture preview("a");
    preview.holdBind = true;
    preview.selectedConversation = c.cached;
    preview.conversationOnShow = c.selected;
    // Started without waiting, since the held bind would keep a blocking run from returning.
    const Future<void> started = toFuture(trevixRivuPreviewEntrypoint(
        *preview.engine, {previewArgument("p-1", /*withCache=*/false)}));
    pumpPreview();
    ASSERT_NE(preview.workspace, nullptr);
    // With the bind still open the project has been asked for, but nothing is loaded and nothing
    // reported yet.
    EXPECT_THAT(preview.workspace->shown, ::testing::ElementsAre("p-1"));
    EXPECT_THAT(preview.workspace->loads, ::testing::IsEmpty());
    EXPECT_THAT(preview.serviceCalls, ::testing::IsEmpty());
    preview.workspace->bound.complete();
    pumpPreview();
    EXPECT_TRUE(started.isDone());
    // Without a cache the selection goes from empty to project-p-1 during the bind and no load
    // follows; with c-7 selected from the outset, one load of c-7 follows the bind.
    EXPECT_EQ(preview.workspace->loads, c.loads);
    EXPECT_THAT(preview.serviceCalls, ::testing::SizeIs(1));
  }
}

TEST(PreviewEntry, TheThemeIsThePreviewsOwnAndTogglesBack) {
  PreviewEngineFixture preview("a");
  test::runTask(trevixRivuPreviewEntrypoint(*preview.engine, {previewArgument("p-1")}));
  auto* view = qobject_cast<AppPreview*>(preview.runtime().content.get());
  int changes = 0;
  QObject::connect(view, &AppPreview::themeModeChanged, [&] { ++changes; });
  EXPECT_TRUE(view->dark());
  // The preview starts dark, so setting dark again is no change and emits no signal.
  view->updateThemeMode(AppPreview::ThemeMode::dark);
  EXPECT_EQ(changes, 0);
  view->toggleTheme();
  EXPECT_FALSE(view->dark());
  view->toggleTheme();
  EXPECT_TRUE(view->dark());
  // One signal for each of the two toggles, none for the repeated mode.
  EXPECT_EQ(changes, 2);
}

TEST(PreviewEntry, APreviewWithoutConfigurationFailsToBuild) {
  PreviewEngineFixture preview("a");
  // Empty settings mean that this runtime carries no configuration.
  auto runtime = std::make_shared<ScriptedPreviewRuntime>(PreviewEngine::RuntimeSettings{});
  PreviewAppAdapter adapter(preview.engine->controlHook(), {});
  // The failure is thrown straight from the build and not delivered through a task, hence the
  // plain lambda.
  EXPECT_THAT([&] { adapter.projectContent(runtime); },
              test::ThrowsCode("invalid_state", AppPreview::kConfigurationUnavailable));
  pumpPreview();
}

// The chat as the readiness wait sees it: which conversation is selected, whether it still
// synchronises, and its load error.
class ScriptedPreviewChat final : public ChatProvider {
 public:
  QCoro::Task<void> bindProject(std::string) override { co_return; }
  void warmFromCache(const Value&, std::string) override {}
  QCoro::Task<void> selectConversation(std::string conversationId, bool) override {
    selected = std::move(conversationId);
    co_return;
  }
  QCoro::Task<void> selectSketchGalleryConversation() override { co_return; }
  QCoro::Task<void> selectSketchConversation(RivuSketch) override { co_return; }
  bool isSketchConversation(std::string) const override { return false; }
  std::string projectConversationId(std::string projectId) const override { return projectId; }
  std::string selectedProjectId() const override { return {}; }
  std::string selectedConversationId() const override { return selected; }
  std::optional<RivuConversation> selectedConversation() const override { return std::nullopt; }
  std::vector<RivuMessage> messages() const override { return {}; }
  bool isSynchronizing() const override { return synchronizing; }
  std::exception_ptr conversationLoadError() const override {
    // The text is passed on untrimmed, so that the wait has to deal with surrounding spaces and
    // blank messages itself.
    return loadError ? std::make_exception_ptr(Error("unavailable", *loadError)) : nullptr;
  }
  void dispose() override { Listenable::dispose(); }

  std::string selected;
  bool synchronizing = true;
  std::optional<std::string> loadError;
};

// Turns the future back into a task, the form in which the failure matcher is used in these tests;
// the parameter is a copy, so the frame owns it.
QCoro::Task<void> awaitPreviewReadiness(Future<void> waited) {
  co_await waited;
}

TEST(PreviewConversationReadiness, EndsWhenTheConversationSettlesOrFailsAndNeverWaitsPastItsLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    // What happens to the chat after the wait began; the clock then moves by `after`.
    std::function<void(ScriptedPreviewChat&)> change;
    Duration after;
    // Empty: done.
    std::string failureCode;
    // Empty: the failure's code alone is compared.
    std::string failureMessage;
  };
  const Case cases[] = {
      {"selected and settled", [](ScriptedPreviewChat& chat) { chat.synchronizing = false; }, 0s,
       "", ""},
      {"settled just before the limit",
       [](ScriptedPreviewChat& chat) { chat.synchronizing = false; }, 7999ms, "", ""},
      {"another conversation settled",
       [](ScriptedPreviewChat& chat) {
         // The settled conversation is not the awaited c-7, so it must not end the wait, which
         // then runs into its limit.
         chat.selected = "c-other";
         chat.synchronizing = false;
       },
       8s, "timed_out", ""},
      {"a load error", [](ScriptedPreviewChat& chat) { chat.loadError = " Could not load. "; }, 0s,
       "invalid_state", "Could not load."},
      {"a blank load error is none",
       [](ScriptedPreviewChat& chat) {
         // Spaces alone do not count as an error, so the wait goes by the synchronising flag and
         // succeeds.
         chat.loadError = "  ";
         chat.synchronizing = false;
       },
       0s, "", ""},
      {"still synchronising at the limit", [](ScriptedPreviewChat&) {}, 8s, "timed_out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto chat = std::make_shared<ScriptedPreviewChat>();
    chat->selected = "c-7";
    const Future<void> waited = toFuture(PreviewConversationReadiness::wait("c-7", chat, clock));
    // The conversation is selected but still synchronising, so the wait must be open before each
    // change.
    EXPECT_FALSE(waited.isDone());
    // Stops one millisecond short and leaves the last one for after the change. For 7999ms the
    // chat settles at 7998ms, inside the limit; for 8s the change comes at 7999ms and the limit
    // falls on the next millisecond.
    clock.advance(c.after > 0s ? c.after - 1ms : 0s);
    c.change(*chat);
    // The wait learns of a change through its listener; in the cases without a delay the clock
    // stands still, so this call alone must end it.
    chat->notifyListeners();
    clock.advance(c.after > 0s ? 1ms : 0s);
    ASSERT_TRUE(waited.isDone());
    if (c.failureCode.empty()) {
      EXPECT_FALSE(waited.hasError());
    } else if (c.failureMessage.empty()) {
      EXPECT_THAT(awaitPreviewReadiness(waited), test::FailsWithCode(c.failureCode));
    } else {
      EXPECT_THAT(awaitPreviewReadiness(waited),
                  test::FailsWithCode(c.failureCode, c.failureMessage));
    }
    // The wait lets go of the chat however it ended.
    EXPECT_FALSE(chat->hasListeners());
    // The limit's timer must be gone too, even when the conversation settled long before it.
    EXPECT_EQ(clock.pendingTimerCount(), 0u);
  }
  // A conversation that has settled already needs no change at all.
  ManualClock clock;
  auto chat = std::make_shared<ScriptedPreviewChat>();
  chat->selected = "c-7";
  chat->synchronizing = false;
  // Done without a notification or any movement of the clock, so the state is looked at before
  // listening starts.
  EXPECT_TRUE(toFuture(PreviewConversationReadiness::wait("c-7", chat, clock)).isDone());
}

TEST(ClientHostsContainer, ItsOwnHostsReachTheAgentsAsAClientThatHostsNothing) {
  auto agents = std::make_shared<test::RecordingAgentAvailabilityProvider>();
  auto hosts = std::make_shared<test::FakeHostsProvider>();
  std::shared_ptr<HostExecutionAccess> access;
  auto container =
      ClientHostsContainer::create(agents, [&](std::shared_ptr<HostExecutionAccess> a) {
        // The factory is handed the access that the hosts are to use; the test keeps it for the
        // check below.
        access = std::move(a);
        return hosts;
      });
  ASSERT_NE(access, nullptr);
  // A client cannot run work itself, so its hosts are told that execution is unsupported here.
  EXPECT_FALSE(access->supported());
  // Started after the current event, never inside the build.
  EXPECT_TRUE(hosts->actions.empty());
  pumpPreview();
  EXPECT_THAT(hosts->actions, ::testing::ElementsAre("start"));

  hosts->available = {test::FakeHostsProvider::host("h-1", "Studio"),
                      test::FakeHostsProvider::host("h-2", "Laptop")};
  hosts->connected = hosts->available.front();
  hosts->selectedId = "h-1";
  // One notification passes on both the list, as a count of 2, and the connection with its host.
  hosts->notify();
  EXPECT_THAT(agents->calls, ::testing::ElementsAre("reconcileAvailableHosts(2)",
                                                    "reconcileHostConnection(h-1,h-1,false)"));
  // The workspace's execution access is the remote one, over those agents.
  EXPECT_FALSE(container->projectExecution()->runsLocally());
  EXPECT_EQ(container->projectExecution()->connectedHostId(), "h-1");

  container.reset();
  // Clears what was recorded so far, so any call seen afterwards must come from the notification
  // below.
  agents->calls.clear();
  hosts->notify();
  // The hosts outlive the container here, so it must have stopped listening to them when it went.
  EXPECT_TRUE(agents->calls.empty());
}

TEST(ClientHostsContainer, DisposedBeforeItsStartNeverStartsItsHosts) {
  auto hosts = std::make_shared<test::FakeHostsProvider>();
  auto container =
      ClientHostsContainer::create(std::make_shared<test::RecordingAgentAvailabilityProvider>(),
                                   [&](std::shared_ptr<HostExecutionAccess>) { return hosts; });
  // The start is still queued at this point; the pumping below would run it if disposal did not
  // prevent it.
  container->dispose();
  pumpPreview();
  EXPECT_TRUE(hosts->actions.empty());
}

}  // namespace
}  // namespace trevix
