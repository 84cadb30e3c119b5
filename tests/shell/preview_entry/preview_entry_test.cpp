#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/hosts/host_execution_access.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/preview_entry/client_hosts_container.h"
#include "shell/preview_entry/preview_entrypoint.h"

#include "agents/support/recording_agent_availability_provider.h"
#include "shell/support/fake_hosts_provider.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <QtCore/QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace trevix {
namespace {

void pumpPreview() {
  for (int i = 0; i < 8; ++i) QCoreApplication::processEvents();
}

// A stand-in for the preview subsystem's runtime: it reads its argument, mounts the app's view,
// and reports ready to the native preview window service once every deferral has completed.
class ScriptedPreviewRuntime final : public PreviewInstanceRuntime,
                                     public std::enable_shared_from_this<ScriptedPreviewRuntime> {
 public:
  explicit ScriptedPreviewRuntime(PreviewEngine::RuntimeSettings settings)
      : m_settings(std::move(settings)) {}

  QCoro::Task<void> start(std::vector<std::string> arguments) override {
    const PreviewEntryArguments parsed = PreviewEntryArguments::parse(arguments);
    m_configuration = PreviewInstanceConfiguration::fromMap(parsed.configuration);
    content = m_settings.appAdapter->projectContent(shared_from_this());
    for (Future<void>& deferred : m_deferred) {
      try {
        co_await deferred;
      } catch (...) {
        // The preview still reports ready; the native side shows the conversation's failure.
      }
    }
    Value ready = Value::object();
    ready["revision"] = parsed.revision;
    co_await m_settings.channel->invokeMethod("previewReady", std::move(ready));
  }
  const std::optional<PreviewInstanceConfiguration>& configuration() const override {
    return m_configuration;
  }
  std::shared_ptr<RivuGateway> ensureTrevixRivuGateway() override { return nullptr; }
  void deferReadyUntil(Future<void> future) override { m_deferred.push_back(std::move(future)); }
  std::shared_ptr<InspectionExtensions> inspectionExtensions() const override { return extensions; }

  std::shared_ptr<InspectionExtensions> extensions = std::make_shared<InspectionExtensions>();
  std::unique_ptr<QObject> content;

 private:
  PreviewEngine::RuntimeSettings m_settings;
  std::optional<PreviewInstanceConfiguration> m_configuration;
  std::vector<Future<void>> m_deferred;
};

class ScriptedPreviewWorkspace final : public AppPreviewWorkspace {
 public:
  std::string selectedConversationId() const override { return selected; }
  QCoro::Task<void> loadConversation(std::string conversationId) override {
    loads.push_back(conversationId);
    co_await loaded.future();
  }
  void dispose() override { disposed = true; }

  std::string selected;
  std::vector<std::string> loads;
  Completer<void> loaded;
  bool disposed = false;
};

// One preview engine: its own hub with a scripted preview window service, and workspaces made
// only while the test says a gateway is there.
struct PreviewEngineFixture {
  explicit PreviewEngineFixture(std::string name) : name(std::move(name)) {
    hub.setMethodHandler(kPreviewWindowServiceChannel,
                         [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                           serviceCalls.push_back(method + " " + arguments.dump());
                           co_return Value::object();
                         });
    AppPreviewFactories factories{
        .workspace = [this](Value cache,
                            PreviewInstanceRuntime&) -> std::shared_ptr<AppPreviewWorkspace> {
          caches.push_back(cache);
          if (!gatewayAvailable) return nullptr;
          workspace = std::make_shared<ScriptedPreviewWorkspace>();
          workspace->selected = selectedConversation;
          workspace->loaded.complete();
          return workspace;
        },
        .inspection =
            [this](std::shared_ptr<AppPreviewWorkspace>, Value identity) {
              const int view = ++inspections;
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

  ScriptedPreviewRuntime& runtime() const { return *runtimes.back(); }
  Value callHook() const {
    return test::runTask(runtime().extensions->call(PreviewControlHook::kName, {}));
  }

  std::string name;
  ChannelHub hub;
  std::unique_ptr<PreviewEngine> engine;
  std::vector<std::shared_ptr<ScriptedPreviewRuntime>> runtimes;
  std::vector<std::string> serviceCalls;
  std::vector<Value> caches;
  std::shared_ptr<ScriptedPreviewWorkspace> workspace;
  std::string selectedConversation;
  bool gatewayAvailable = true;
  int runtimesMade = 0;
  int inspections = 0;
};

std::string previewArgument(const std::string& project, bool withCache = true) {
  Value configuration = {
      {"identity", {{"projectId", project}, {"ticketId", "t-1"}, {"sessionId", "s-1"}}}};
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
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->viewKey(), QStringLiteral("trevix-code-preview-project-p-1:t-1:s-1"));
  EXPECT_TRUE(view->hasWorkspace());
  EXPECT_EQ(preview.caches.at(0), (Value{{"chat", Value::object()}}));
}

TEST(PreviewEntry, MissingAndInvalidArgumentsFailWithTheirSentences) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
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
    EXPECT_EQ(preview.runtimesMade, 1);
    EXPECT_TRUE(preview.serviceCalls.empty());
  }
  // A configuration that is not an object: the whole payload is the configuration; no revision
  // reads as 1.
  const PreviewEntryArguments whole =
      PreviewEntryArguments::parse({R"({"configuration": 3, "identity": {"projectId": "p"}})"});
  EXPECT_EQ(whole.configuration.at("configuration"), 3);
  EXPECT_EQ(whole.revision, 1);
}

TEST(PreviewEntry, TwoEnginesInOneProcessShareNoState) {
  PreviewEngineFixture first("first");
  PreviewEngineFixture second("second");
  test::runTask(trevixRivuPreviewEntrypoint(*first.engine, {previewArgument("p-1")}));
  test::runTask(trevixRivuPreviewEntrypoint(*second.engine, {previewArgument("p-2", false)}));
  EXPECT_NE(first.engine->controlHook(), second.engine->controlHook());
  EXPECT_EQ(first.callHook().at("engine"), "first");
  EXPECT_EQ(second.callHook().at("engine"), "second");
  EXPECT_EQ(second.callHook().at("identity").at("projectId"), "p-2");
  // Without a cache the second preview starts from an empty map.
  EXPECT_EQ(second.caches.at(0), Value::object());
  EXPECT_THAT(first.serviceCalls, ::testing::SizeIs(1));
  EXPECT_THAT(second.serviceCalls, ::testing::SizeIs(1));
}

TEST(PreviewEntry, ARecreatedPreviewTakesTheHookOverInsteadOfRegisteringItAgain) {
  PreviewEngineFixture preview("a");
  test::runTask(trevixRivuPreviewEntrypoint(*preview.engine, {previewArgument("p-1")}));
  auto runtime = preview.runtimes.back();
  PreviewAppAdapter adapter(
      preview.engine->controlHook(),
      {.workspace = [&](Value, PreviewInstanceRuntime&) -> std::shared_ptr<AppPreviewWorkspace> {
         return std::make_shared<ScriptedPreviewWorkspace>();
       },
       .inspection =
           [](std::shared_ptr<AppPreviewWorkspace>, Value) {
             return PreviewControlHook::Handler([](InspectionParameters) -> QCoro::Task<Value> {
               co_return Value{{"view", "recreated"}};
             });
           }});
  for (int i = 0; i < 2; ++i) {
    runtime->content.reset();
    runtime->content = adapter.projectContent(runtime);
  }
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
  EXPECT_EQ(preview.callHook(), Value::object());
  // The next use asks again.
  preview.gatewayAvailable = true;
  EXPECT_NE(view->rivuProvider(), nullptr);
  EXPECT_EQ(preview.callHook().at("view"), 1);
}

TEST(PreviewEntry, ASelectedConversationHoldsTheReadyReportUntilItHasLoaded) {
  PreviewEngineFixture preview("a");
  preview.selectedConversation = "c-7";
  test::runTask(trevixRivuPreviewEntrypoint(*preview.engine, {previewArgument("p-1")}));
  EXPECT_THAT(preview.workspace->loads, ::testing::ElementsAre("c-7"));
  EXPECT_THAT(preview.serviceCalls, ::testing::SizeIs(1));
}

TEST(PreviewEntry, TheThemeIsThePreviewsOwnAndTogglesBack) {
  PreviewEngineFixture preview("a");
  test::runTask(trevixRivuPreviewEntrypoint(*preview.engine, {previewArgument("p-1")}));
  auto* view = qobject_cast<AppPreview*>(preview.runtime().content.get());
  int changes = 0;
  QObject::connect(view, &AppPreview::themeModeChanged, [&] { ++changes; });
  EXPECT_TRUE(view->dark());
  view->updateThemeMode(AppPreview::ThemeMode::dark);
  EXPECT_EQ(changes, 0);
  view->toggleTheme();
  EXPECT_FALSE(view->dark());
  view->toggleTheme();
  EXPECT_TRUE(view->dark());
  EXPECT_EQ(changes, 2);
}

TEST(PreviewEntry, APreviewWithoutConfigurationFailsToBuild) {
  PreviewEngineFixture preview("a");
  auto runtime = std::make_shared<ScriptedPreviewRuntime>(PreviewEngine::RuntimeSettings{});
  PreviewAppAdapter adapter(preview.engine->controlHook(), {});
  EXPECT_THAT([&] { adapter.projectContent(runtime); },
              test::ThrowsCode("invalid_state", AppPreview::kConfigurationUnavailable));
  pumpPreview();
}

TEST(ClientHostsContainer, ItsOwnHostsReachTheAgentsAsAClientThatHostsNothing) {
  auto agents = std::make_shared<test::RecordingAgentAvailabilityProvider>();
  auto hosts = std::make_shared<test::FakeHostsProvider>();
  std::shared_ptr<HostExecutionAccess> access;
  auto container =
      ClientHostsContainer::create(agents, [&](std::shared_ptr<HostExecutionAccess> a) {
        access = std::move(a);
        return hosts;
      });
  ASSERT_NE(access, nullptr);
  EXPECT_FALSE(access->supported());
  // Started after the current event, never inside the build.
  EXPECT_TRUE(hosts->actions.empty());
  pumpPreview();
  EXPECT_THAT(hosts->actions, ::testing::ElementsAre("start"));

  hosts->available = {test::FakeHostsProvider::host("h-1", "Studio"),
                      test::FakeHostsProvider::host("h-2", "Laptop")};
  hosts->connected = hosts->available.front();
  hosts->selectedId = "h-1";
  hosts->notify();
  EXPECT_THAT(agents->calls, ::testing::ElementsAre("reconcileAvailableHosts(2)",
                                                    "reconcileHostConnection(h-1,h-1,false)"));
  // The workspace's execution access is the remote one, over those agents.
  EXPECT_FALSE(container->projectExecution()->runsLocally());
  EXPECT_EQ(container->projectExecution()->connectedHostId(), "h-1");

  container.reset();
  agents->calls.clear();
  hosts->notify();
  EXPECT_TRUE(agents->calls.empty());
}

TEST(ClientHostsContainer, DisposedBeforeItsStartNeverStartsItsHosts) {
  auto hosts = std::make_shared<test::FakeHostsProvider>();
  auto container =
      ClientHostsContainer::create(std::make_shared<test::RecordingAgentAvailabilityProvider>(),
                                   [&](std::shared_ptr<HostExecutionAccess>) { return hosts; });
  container->dispose();
  pumpPreview();
  EXPECT_TRUE(hosts->actions.empty());
}

}  // namespace
}  // namespace trevix
