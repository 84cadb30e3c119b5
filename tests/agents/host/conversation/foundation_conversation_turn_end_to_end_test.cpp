/*
 * Carries two messages through whole conversation turns, from claim to stored result, with a
 * scripted child process standing in for the agent. A JSON scenario in the temporary folder tells
 * that process what to send, and the client passes it the path through its environment. Each round
 * stores a message, claims its lease, runs the turn over the gateways, storage and git helpers,
 * and then reads back what was stored. Set-up must first have made the project record, the launch
 * identity and the git lane. The scenario answers turns in order, so the messages have to be sent
 * in that order too.
 */
#include "agents/host/conversation/foundation_active_conversation_turn.h"

#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/git_lane_fixture.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/conversation_turn_fixture.h"
#include "support/host_folders.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace trevix {
namespace conversation_turn_end_to_end_test {

using test::runTask;
using ::testing::Contains;

// The scripted agent: the first turn answers in words; the second proposes a ticket through the
// action tool and, once the host accepted it, says so.
Value conversationScenario() {
  // Builds one scripted reply rule. A negative count, the default, leaves "times" out of the JSON,
  // while zero or more is written as given.
  const auto rule = [](const char* method, Value actions, int times = -1) {
    Value made{{"method", method}, {"actions", std::move(actions)}};
    if (times >= 0) made["times"] = times;
    return made;
  };
  const auto notify = [](const char* method, Value params) {
    return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  const auto message = [](const char* turnId, const char* id, const char* text) {
    return Value{{"threadId", "th-1"},
                 {"turnId", turnId},
                 {"item", {{"type", "agentMessage"}, {"id", id}, {"phase", "final_answer"},
                           {"text", text}}}};
  };
  const auto completed = [](const char* turnId) {
    return Value{{"threadId", "th-1"}, {"turn", {{"id", turnId}, {"status", "completed"}}}};
  };
  const auto started = [](const char* turnId) {
    return Value{{"threadId", "th-1"}, {"turn", {{"id", turnId}}}};
  };
  // Two rules share the method turn/start. The first is limited to one use, so the opening request
  // gets turn-1 and the next one falls to the rule for turn-2. In that second script the tool call
  // goes out before awaitReply, which keeps the closing message and the completion back until the
  // host has replied.
  return Value{
      {"appServer",
       {{"rules",
         Value::array(
             {rule("initialize", Value::array({Value{{"result", {{"userAgent", "stand-in"}}}}})),
              rule("thread/start",
                   Value::array({Value{{"result", {{"thread", {{"id", "th-1"}}}}}}})),
              rule("turn/interrupt", Value::array({Value{{"result", Value::object()}}})),
              rule("turn/start",
                   Value::array({Value{{"result", {{"turn", {{"id", "turn-1"}}}}}},
                                 notify("turn/started", started("turn-1")),
                                 notify("item/completed",
                                        message("turn-1", "a1", "The login page checks the "
                                                                "session first.")),
                                 notify("turn/completed", completed("turn-1"))}),
                   1),
              rule("turn/start",
                   Value::array(
                       {Value{{"result", {{"turn", {{"id", "turn-2"}}}}}},
                        notify("turn/started", started("turn-2")),
                        Value{{"send",
                               {{"id", "$next"},
                                {"method", "item/tool/call"},
                                {"params",
                                 {{"threadId", "th-1"},
                                  {"turnId", "turn-2"},
                                  {"tool", "trevix_action"},
                                  {"arguments",
                                   {{"disposition", "createTicket"},
                                    {"ticketTitle", "Dark mode"},
                                    {"ticketDescription",
                                     "Follow the system appearance setting."}}}}}}}},
                        Value{{"awaitReply", true}},
                        notify("item/completed", message("turn-2", "a2", "I proposed a ticket.")),
                        notify("turn/completed", completed("turn-2"))}))})}}}};
}

class ConversationTurnEndToEndTest : public test::ConversationTurnTest {
 protected:
  void SetUp() override {
    ConversationTurnTest::SetUp();
    test::useHostFolders(environment, temp.path());
    test::writeFile(temp.path() / "scenario.json", toJson(conversationScenario()));

    CodexAppServerClientSettings settings;
    settings.clock = &clock;
    settings.processes = &processes;
    settings.executable = TREVIX_CODEX_STAND_IN;
    settings.remoteServerUrl = "";
    // Starts from a copy of this process's environment, taken after useHostFolders has run, and
    // adds the two paths the scripted agent needs. The scenario file is already on disk by now.
    ProcessEnvironment variables = currentProcessEnvironment();
    variables["TREVIX_CODEX_STAND_IN_SCENARIO"] = (temp.path() / "scenario.json").string();
    variables["TREVIX_CODEX_STAND_IN_LOG"] = (temp.path() / "stand-in.log").string();
    settings.environment = variables;
    settings.temporaryFolder = temp.path().string();
    client = CodexAppServerClient::create(std::move(settings));

    // The project's repository, already materialised on this Mac: its managed main lane.
    seed("ostrel/v2/organizations/org1/projects/proj1",
         Value{{"id", "proj1"}, {"name", "Project"}, {"repositoryId", "repo-1"}});
    identity.emplace(launch(host));
    const RivuWorkspaceRootDescriptor workspace =
        runTask(storage->resolveWorkspaceDescriptor(*identity, "org1", "repo-1"));
    // The folder comes from the same storage object that the turn receives, so both look in one
    // place. The "repo-1" part must match the repositoryId seeded above.
    const std::filesystem::path main =
        std::filesystem::path(workspace.repositoriesDirectory()) / "repo-1" / "lanes" / "main";
    std::filesystem::create_directories(main);
    test::git(main, {"init", "--quiet", "--initial-branch=main"});
    // Git refuses a commit with nothing staged, so a file is written and added first. The commit
    // then gives the main branch a revision to resolve.
    test::writeFile(main / "README.md", "widgets\n");
    test::git(main, {"add", "--all"});
    test::git(main, {"commit", "--quiet", "-m", "Initial commit"});
  }
  void TearDown() override {
    // The client is null if set-up stopped before creating it. It is disposed of before the base
    // tears down, because its settings hold a plain pointer to the clock kept there.
    if (client) runTask(client->dispose());
    ConversationTurnTest::TearDown();
  }

  // Claims the message's turn and carries it to its end.
  std::shared_ptr<FoundationActiveConversationTurn> answer(const std::string& messageId) {
    const std::optional<RivuProjectConversationTurnLease> lease =
        claim(*identity, signalOf(messageId));
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed claim is
    // recorded here and handed back as null. The caller has to check the pointer before using it.
    EXPECT_TRUE(lease);
    if (!lease) return nullptr;
    // Each turn gets a new context cache, while the client and the gateways are shared between
    // turns. Both thread bindings start empty. The live-turn callback captures the fixture and
    // appends to activities, so the fixture must outlive the turn.
    FoundationActiveConversationTurnSetup setup{
        .source = {.repositoryAttachments = attachments,
                   .workspaceStorage = storage,
                   .orchestrator = orchestrator,
                   .runner = runner,
                   .foundation = foundation},
        .client = client,
        .contextCache = std::make_shared<FoundationConversationContextCache>(foundation),
        .foundation = foundation,
        .conversations = gateway,
        .identity = *identity,
        .lease = *lease,
        .liveTurn = [this](RivuProjectConversationLiveTurn live) { activities.push_back(live.activity); },
        .threadBinding = {},
        .storedBinding = {}};
    auto turn = FoundationActiveConversationTurn::create(std::move(setup), clock, *log);
    runTask(test::awaitFuture(turn->start()), std::chrono::seconds(60));
    return turn;
  }

  // The conversation's newest messages as a member reads them, "author:body".
  std::vector<std::string> conversationBodies() {
    // Each delivery replaces the list, so the result is the last snapshot and not a sum of them.
    // The callback writes to this local by reference, which holds because the subscription is
    // declared after it and is destroyed first.
    std::vector<std::string> bodies;
    const StreamSubscription reading =
        gateway->observeLatestMessages("project", 50, kOrganization, kProject)
            .listen([&bodies](const std::vector<RivuProjectConversationMessage>& messages) {
              bodies.clear();
              for (const auto& m : messages) bodies.push_back(m.author + ":" + m.body);
            });
    // Delivers pending events while the subscription is still alive; otherwise the list could be
    // returned before the listener had run.
    flushEvents();
    return bodies;
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  // Declaration order counts from here on, since members are built from those above them: the
  // launcher takes the process table, and the orchestrator and attachments share one runner.
  // Moving a member above one it uses would read it before it is built.
  PsProcessTable processTable{clock};
  RivuParentWatchedProcess processes{clock, processTable};
  std::shared_ptr<RivuProcessCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*runner, clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> storage =
      std::make_shared<RivuRepositoryWorkspaceStorageImpl>();
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  std::shared_ptr<CodexAppServerClient> client;
  Mac host = mac();
  std::optional<RivuHostLaunchIdentity> identity;
  // Collects over the whole test and is not cleared between turns, so a check after the second
  // turn would also see the first turn's entries.
  std::vector<std::string> activities;
};

TEST_F(ConversationTurnEndToEndTest, AMessageIsAnsweredAndARequestBecomesASavedProposal) {
  send("How does the login page decide?", "m1");
  const auto first = answer("m1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->end().finished());
  const Value asked = storedValue(messagePath("m1"));
  EXPECT_EQ(asked.value("dispatchState", ""), "responded");
  EXPECT_THAT(activities, Contains("completed"));
  EXPECT_THAT(conversationBodies(),
              Contains(::testing::EndsWith(":The login page checks the session first.")));

  send("Add a dark mode, please.", "m2");
  const auto second = answer("m2");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->end().finished());
  // Asserted, not merely expected, because the next statement dereferences the id to build the
  // draft's path.
  ASSERT_TRUE(second->proposalDraftId());
  const Value draft = storedValue("ostrel/v2/organizations/org1/projects/proj1/ticketDrafts/" +
                                  *second->proposalDraftId());
  EXPECT_EQ(draft.value("title", ""), "Dark mode");
  // The draft points back to the message that asked for it, m2 and not m1, and to the conversation
  // that conversationBodies() reads.
  EXPECT_EQ(draft.value("sourceMessageId", ""), "m2");
  EXPECT_EQ(draft.value("sourceConversationId", ""), "project");
  EXPECT_EQ(storedValue(messagePath("m2")).value("dispatchState", ""), "responded");
}

}  // namespace conversation_turn_end_to_end_test
}  // namespace trevix
