// The agent session over a real host coordinator on the embedded backend, driven through the
// workspace gateway's local conversation hooks: hosting on and off, and a message sent on this Mac
// dispatched to the conversation scheduler at once.

#include "shell/adapters/agent_session_provider_impl.h"

#include "agents/host/agent_host_coordinator.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/support/recording_agent_availability_provider.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "shell/adapters/agent_runtime_adapter.h"
#include "shell/features/work_policy_controller.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace agent_session_provider_test {

using test::runTask;
using ::testing::Contains;
using ::testing::IsEmpty;

// The selected project and the workspace's agent backend, as the test sets them.
class ScriptedRuntime final : public AgentRuntimeContext {
 public:
  std::optional<RivuProject> project() const override { return selected; }
  std::optional<std::string> organizationId() const override { return bound; }
  std::vector<RivuTicket> tickets() const override { return {}; }
  std::vector<RivuJob> jobs() const override { return {}; }
  std::vector<RivuMessage> messages() const override { return {}; }
  std::optional<RivuConversation> conversation() const override { return std::nullopt; }
  std::string backend() const override { return agentBackend; }
  // Setting a field below tells nobody. A test that wants the session to react calls
  // notifyListeners on this same object afterwards.
  Listenable& changes() const override { return *listeners; }

  // Empty means that no project is selected, which stops local dispatch but leaves the work policy
  // alone.
  std::optional<RivuProject> selected;
  // The organization project setup is bound to.
  std::optional<std::string> bound;
  // The provider expected for a message sent through the gateway while hosting.
  std::string agentBackend = "codex";
  std::shared_ptr<Listenable> listeners = std::make_shared<Listenable>();
};

class AgentSessionProviderTest : public test::WorkspaceGatewayTest {
 protected:
  void SetUp() override {
    // The base goes first, since the steps below build on what it sets up.
    WorkspaceGatewayTest::SetUp();
    test::useHostFolders(environment, temp.path());
    // The scenario scripts a single reply, to the initialize request. The tests never let a
    // message reach a running agent, so nothing further is needed.
    test::writeFile(temp.path() / "codex.json",
                    R"({"appServer": {"rules": [{"method": "initialize",)"
                    R"( "actions": [{"result": {"userAgent": "stand-in"}}]}]}})");
    test::writeFile(temp.path() / "claude.json", "{}");
    environment.set("TREVIX_CODEX_STAND_IN_SCENARIO", (temp.path() / "codex.json").string());
    environment.set("TREVIX_CLAUDE_STAND_IN_SCENARIO", (temp.path() / "claude.json").string());
    runtime->selected = RivuProject{};
    runtime->selected->id = projectId;
  }
  void TearDown() override {
    if (session) session->dispose();
    // Disposal ends the agent programs in real time; the coordinator goes once it is done.
    const std::weak_ptr<AgentHostCoordinator> disposing = coordinator;
    // The session was given the coordinator as its host, so it is released as well; otherwise the
    // coordinator could outlive the wait.
    session.reset();
    coordinator.reset();
    // Waits in real time, because the programs are separate processes that the manual clock does
    // not move. The base is torn down only after that, while the coordinator no longer uses its
    // backend.
    test::spinUntil([&disposing] { return disposing.expired(); }, std::chrono::seconds(30));
    WorkspaceGatewayTest::TearDown();
  }

  std::shared_ptr<AgentHostCoordinator> makeCoordinator() {
    AgentHostCoordinator::Services services;
    services.clock = &clock;
    services.log = log;
    services.backend = backend;
    services.conversationRegistries =
        std::make_shared<RivuProjectConversationRegistries>(clock, telemetry);
    services.installIdentityStore = std::make_shared<test::MemoryInstallIdentityStore>();
    services.processTable = processTable;
    services.runner = runner;
    // Both executables are paths fixed at build time, so no installed agent is ever started.
    services.codex.executable = TREVIX_CODEX_STAND_IN;
    services.codex.remoteServerUrl = "";
    services.codex.temporaryFolder = temp.path().string();
    services.claude.executable = TREVIX_CLAUDE_STAND_IN;
    services.claude.temporaryFolder = temp.path().string();
    services.buildSlotFolder = temp.path() / "slot";
    // The slot folder is created up front rather than left to the coordinator.
    std::filesystem::create_directories(services.buildSlotFolder);
    // The host gateway shares the coordinator's install identity store, so both see the same
    // installation. It is built before services is moved away below. Its lookup function finds no
    // value for any name.
    const auto hosts = std::make_shared<RivuHostGatewayImpl>(
        backend->services().functions, services.installIdentityStore,
        [](const char*) { return std::optional<std::string>(); });
    return AgentHostCoordinator::create(foundation->currentAccountId(), foundation, hosts, nullptr,
                                        nullptr, nullptr, nullptr, std::move(services));
  }

  // The session as the account bindings make it: started with hosting off.
  void startSession(bool withCoordinator) {
    // Otherwise coordinator stays null and the session is created with no host at all.
    if (withCoordinator) {
      coordinator = makeCoordinator();
      // Runs to completion before the session exists, so the session never meets a coordinator
      // whose hosting state is undecided.
      runTask(coordinator->setHostingEnabled(false));
    }
    session = AgentSessionProviderImpl::create({.availability = availability,
                                                .runtime = runtime,
                                                .workspaceGateway = workspace,
                                                .host = coordinator,
                                                .foundation = foundation,
                                                .clock = &clock,
                                                .log = log});
    session->start();
  }

  void send(const std::string& body, const std::string& messageId) {
    RivuSendUserMessageOptions options;
    options.messageId = messageId;
    // Goes through the gateway like a message typed by the user, so a local dispatch happens only
    // if the session has hooked itself in. The conversation id is the project id with a prefix.
    runTask(workspace->sendUserMessage(body, "project-" + projectId, projectId, options));
  }

  std::set<std::string> dispatchedIds() const {
    // No coordinator or no scheduler counts as nothing dispatched, so a check that an id is absent
    // also holds after hosting has been switched off.
    if (!coordinator || !coordinator->conversations()) return {};
    return coordinator->conversations()->locallyDispatchedMessageIds();
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  std::shared_ptr<PsProcessTable> processTable = std::make_shared<PsProcessTable>(clock);
  // Holds a reference to the process table, so it has to be declared after it and is destroyed
  // before it.
  std::shared_ptr<RivuProcessCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, *processTable);
  // Keeps the log lines in memory, where a test can search what the session and the coordinator
  // wrote.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  std::shared_ptr<test::RecordingAgentAvailabilityProvider> availability =
      std::make_shared<test::RecordingAgentAvailabilityProvider>();
  std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
  std::shared_ptr<AgentHostCoordinator> coordinator;
  std::shared_ptr<AgentSessionProviderImpl> session;
};

TEST_F(AgentSessionProviderTest, WithoutACoordinatorNothingIsHostedCancelledOrDispatched) {
  startSession(false);
  // The request completes without an error and simply changes nothing.
  runTask(session->setHostingEnabled(true));
  EXPECT_FALSE(session->isHosting());
  EXPECT_FALSE(session->coordinator());
  EXPECT_FALSE(runTask(session->cancelLocalTurn("project-" + projectId)));
  EXPECT_FALSE(session->requestedProvider(projectId));
  send("Hello", "m1");  // reaches a host through the ingress only
  // Even the attempt to enable hosting announced no agent clients.
  EXPECT_THAT(availability->calls, IsEmpty());
}

TEST_F(AgentSessionProviderTest, WhileHostingAMessageSentHereIsDispatchedLocallyAndNotAfter) {
  startSession(true);
  runTask(session->setHostingEnabled(true));
  ASSERT_TRUE(session->isHosting());
  // The scheduler is there only once hosting is on, and the later checks read from it.
  ASSERT_TRUE(coordinator->conversations());
  EXPECT_THAT(availability->calls, Contains("connectFoundationAgentClients(codex,claude)"));
  // Kept in the queue, so the message stays visible as dispatched but unclaimed.
  runTask(coordinator->setQueueClaimingPaused(true));

  // Sent after claiming is paused: the other way round the scheduler could take the message before
  // its id is looked up.
  send("Explain the login page", "m1");
  EXPECT_THAT(dispatchedIds(), Contains("m1"));
  // The message names no provider, so the runtime's backend is the one requested.
  EXPECT_EQ(session->requestedProvider(projectId), "codex");
  EXPECT_FALSE(runTask(session->cancelLocalTurn("project-" + projectId)));  // nothing runs here

  runTask(session->setHostingEnabled(false));
  EXPECT_FALSE(session->isHosting());
  // Switching off announces an empty list of clients, which replaces the earlier codex and claude.
  EXPECT_EQ(availability->calls.back(), "connectFoundationAgentClients()");
  // The same kind of message as before, sent through the same gateway, so only the hosting state
  // can account for the difference.
  send("And the sign-up page", "m2");
  EXPECT_FALSE(dispatchedIds().contains("m2"));
  EXPECT_FALSE(session->requestedProvider(projectId));
}

TEST_F(AgentSessionProviderTest, OnlyAMessageOfTheSelectedProjectWithAProviderIsDispatched) {
  startSession(true);
  runTask(session->setHostingEnabled(true));
  runTask(coordinator->setQueueClaimingPaused(true));
  struct Case {
    std::string messageId;
    std::string projectOfMessage;
    std::optional<std::string> provider;
    bool dispatched;
  };
  // Surrounding blanks are trimmed, so a provider of blanks alone counts as none. The first row
  // asks for claude although the runtime's backend is codex: the message's own provider decides.
  const std::vector<Case> cases = {
      {"same-project", projectId, "claude", true},
      {"padded-provider", projectId, "  codex ", true},
      {"blank-provider", projectId, "   ", false},
      {"no-provider", projectId, std::nullopt, false},
      {"other-project", "project-2", "codex", false},
  };
  // Dispatched ids add up over the loop, so every row needs an id of its own.
  for (const Case& test : cases) {
    RivuProjectConversationMessage message;
    message.id = test.messageId;
    message.organizationId = organizationId;
    message.projectId = test.projectOfMessage;
    message.conversationId = "project";
    message.body = "Hello";
    message.createdAtIso8601 = "2026-12-01T10:00:00Z";
    message.provider = test.provider;
    // Called directly instead of through the gateway, which lets a row combine a project and a
    // provider freely.
    session->dispatchLocally(message);
    EXPECT_EQ(dispatchedIds().contains(test.messageId), test.dispatched) << test.messageId;
  }
  // Dropped without notifying the listeners: the selection is expected to count as it stands when
  // the next message arrives.
  runtime->selected.reset();
  RivuProjectConversationMessage unselected;
  unselected.id = "no-selection";
  unselected.projectId = projectId;
  unselected.provider = "codex";
  session->dispatchLocally(unselected);
  EXPECT_FALSE(dispatchedIds().contains("no-selection"));
}

TEST_F(AgentSessionProviderTest, TheWorkPolicyFollowsTheOrganizationSetupIsBoundTo) {
  runtime->bound = organizationId;
  startSession(false);  // the policy is the account's, hosting or not
  // Held for the whole test, so its address cannot be reused and the last comparison really tells
  // a new controller from the old one.
  const std::shared_ptr<WorkPolicyController> first = session->workPolicy();
  ASSERT_TRUE(first);

  // Without a selected project the bound organization keeps its controller.
  runtime->selected.reset();
  runtime->listeners->notifyListeners();
  EXPECT_EQ(session->workPolicy(), first);

  runtime->bound.reset();
  runtime->listeners->notifyListeners();
  // With no organization bound there is no policy at all, rather than an idle controller.
  EXPECT_FALSE(session->workPolicy());

  runtime->bound = organizationId;
  runtime->listeners->notifyListeners();
  ASSERT_TRUE(session->workPolicy());
  // Binding the same organization again does not bring the earlier controller back.
  EXPECT_NE(session->workPolicy(), first);
}

// With hosting off a change of the organization still reaches the work policy, and never the
// coordinator: it writes its ingress state on its first synchronisation.
TEST_F(AgentSessionProviderTest, WithHostingOffTheWorkPolicyFollowsButTheCoordinatorIsLeftAlone) {
  runtime->bound = organizationId;
  startSession(true);
  const std::shared_ptr<WorkPolicyController> first = session->workPolicy();
  ASSERT_TRUE(first);

  runtime->bound.reset();
  runtime->listeners->notifyListeners();
  EXPECT_FALSE(session->workPolicy());
  runtime->bound = organizationId;
  runtime->listeners->notifyListeners();
  ASSERT_TRUE(session->workPolicy());
  EXPECT_NE(session->workPolicy(), first);

  // The coordinator and the session write to the same log, so a single ingress line would show
  // that a change of organization had reached the coordinator.
  for (const std::string& line : sink->lines()) {
    EXPECT_EQ(line.find("Trevix Rivu conversation ingress: "), std::string::npos) << line;
  }
  // Both are still empty, so the coordinator was never told which organization or conversation it
  // serves.
  EXPECT_FALSE(coordinator->launchIdentity());
  EXPECT_FALSE(coordinator->conversationContext());
}

TEST_F(AgentSessionProviderTest, OnceDisposedTheSessionNoLongerFollowsTheOrganization) {
  runtime->bound = organizationId;
  startSession(false);
  const std::shared_ptr<WorkPolicyController> first = session->workPolicy();
  ASSERT_TRUE(first);

  // TearDown disposes the session once more, so dispose has to cope with a second call.
  session->dispose();
  runtime->bound.reset();
  runtime->listeners->notifyListeners();
  // An explicit synchronisation is ignored as well, not just the notification. The controller from
  // before disposal stays readable although the organization is gone.
  session->synchronize();
  EXPECT_EQ(session->workPolicy(), first);
}

}  // namespace agent_session_provider_test
}  // namespace trevix
