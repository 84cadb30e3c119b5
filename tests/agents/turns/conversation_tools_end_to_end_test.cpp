/*
 * Runs the conversation tools against the real gateways and checks the text that the agent would
 * get. The fixture builds the tools from the members of its base class and gives them an action
 * callback that stores a ticket draft. Tests put data in place through the foundation gateway, a
 * tool or the backend itself, then call tools by name and look at the answers. One test carries
 * values from search to inspection to run history, and the others cover refusals, drafts that are
 * read back, and records the agent must not see.
 */
#include "agents/turns/foundation_main_chat_tools.h"

#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;

// The tools over the real gateways on the embedded backend, as a project conversation uses them.
class ConversationToolsEndToEndTest : public test::FoundationProjectTest {
 protected:
  // The base class goes first: the tools copy its foundation, backend and ids, so these have to be
  // ready by then.
  void SetUp() override {
    FoundationProjectTest::SetUp();
    tools = std::make_shared<FoundationMainChatTools>(FoundationMainChatToolsSetup{
        .foundation = foundation,
        .conversations = std::make_shared<RivuProjectConversationGatewayImpl>(
            backend, std::make_shared<RivuProjectConversationRegistries>(clock)),
        .organizationId = organizationId,
        .projectId = projectId,
        .routeAction = [this](Value arguments) -> QCoro::Task<Value> {
          // As the turn proposes new work: a pending draft.
          const RivuTicketDraft proposed = co_await foundation->createTicketDraft(
              {.title = arguments.value("ticketTitle", ""),
               .description = arguments.value("ticketDescription", ""),
               .organizationId = organizationId,
               .projectId = projectId,
               .idempotencyKey = "conversation-proposal-0001",
               .workTier = arguments.value("ticketWorkTier", "normal")});
          co_return Value{{"accepted", true},
                          {"disposition", arguments.at("disposition")},
                          {"proposalDraftId", proposed.id}};
        },
        .controlTicket = [](Value control) -> QCoro::Task<Value> { co_return control; }});
  }

  // A refusal fails the test without stopping it. The error text is not JSON, so a default Value
  // is returned in place of parsing it. Calls that are meant to fail go to tools->call directly.
  Value answer(const std::string& tool, const Value& arguments) {
    const AgentDynamicToolResult result = runTask(tools->call(tool, arguments));
    EXPECT_TRUE(result.success) << result.text;
    return result.success ? parseJson(result.text) : Value();
  }

  std::shared_ptr<FoundationMainChatTools> tools;
};

TEST_F(ConversationToolsEndToEndTest, TheAgentSearchesInspectsAndPagesRunsThroughTheGateways) {
  const RivuTicketAcceptance login = accept("Fix the login page", 0);
  clock.advance(std::chrono::seconds(1));
  accept("Pay by card", 1);
  std::vector<std::string> runIds;
  // Queues the login ticket twice, which leaves it with two runs. The first is taken off the queue
  // before the second is made, and the clock moves ten seconds each time, so runIds[1] is both the
  // newer and the current run. The idempotency keys end in 1000000 and 1000001, which keeps the
  // second request from passing for a repeat of the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    clock.advance(std::chrono::seconds(10));
    runIds.push_back(
        runTask(foundation->queueTicket(
                    {.idempotencyKey = "queue-login-" + std::to_string(1'000'000 + attempt),
                     .organizationId = organizationId,
                     .projectId = projectId,
                     .ticketId = login.ticketId}))
            .runId);
    if (attempt == 0) {
      runTask(foundation->controlTicketRun({.action = RivuRunControlAction::removeFromQueue,
                                            .idempotencyKey = "control-login-00000001",
                                            .organizationId = organizationId,
                                            .projectId = projectId,
                                            .runId = runIds[0],
                                            .ticketId = login.ticketId}));
    }
  }

  // The query is in capitals and the title has "login", so this also shows that case is ignored.
  // "Pay by card" lacks the word and stays out.
  const Value found = answer("trevix_ticket_search", Value{{"query", "LOGIN"}});
  ASSERT_EQ(found.at("tickets").size(), 1u);
  EXPECT_EQ(found.at("tickets")[0].at("id"), login.ticketId);
  EXPECT_EQ(found.at("hasMore"), false);
  EXPECT_EQ(answer("trevix_ticket_search", Value{{"page_size", 1}}).at("hasMore"), true);

  const std::string code = found.at("tickets")[0].at("rivu").get<std::string>();
  const Value inspected = answer("trevix_ticket_inspect", Value{{"ticket", code}});
  EXPECT_EQ(inspected.at("ticket").at("id"), login.ticketId);
  EXPECT_EQ(inspected.at("ticket").at("currentRunId"), runIds[1]);
  // Inspection lists the current run and not the one taken off the queue; for older runs it names
  // the history tool.
  ASSERT_EQ(inspected.at("runs").size(), 1u);
  EXPECT_EQ(inspected.at("runs")[0].at("id"), runIds[1]);
  EXPECT_EQ(inspected.at("historyTool"), "trevix_ticket_run_history");

  const Value first =
      answer("trevix_ticket_run_history", Value{{"ticket", code}, {"page_size", 1}});
  ASSERT_EQ(first.at("runs").size(), 1u);
  EXPECT_EQ(first.at("runs")[0].at("id"), runIds[1]);
  ASSERT_EQ(first.at("hasMore"), true);
  // The cursor goes back as it came with the ticket added, since its fields carry the names of the
  // tool's own arguments. The first page held runIds[1], so runIds[0] is what remains, and a null
  // cursor marks the end.
  Value next = first.at("nextCursor");
  next["ticket"] = code;
  const Value rest = answer("trevix_ticket_run_history", next);
  ASSERT_EQ(rest.at("runs").size(), 1u);
  EXPECT_EQ(rest.at("runs")[0].at("id"), runIds[0]);
  EXPECT_EQ(rest.at("nextCursor"), Value(nullptr));
}

TEST_F(ConversationToolsEndToEndTest, TheGatewaysRefuseBadSearchesAndCursorsInTheirOwnWords) {
  const RivuTicketAcceptance ticket = accept("Fix the login page", 0);
  // The search's own sentence rides as the cause of the gateway's failure, which the agent reads.
  constexpr const char* kSearchRefused = "operation: search-tickets";
  struct Case {
    const char* tool;
    Value arguments;
    const char* shown;
  };
  // The searches are refused for eleven separate words, for 81 characters, for punctuation alone,
  // and for an after_ticket_id given by itself. The first history case has half a cursor; the
  // second has both halves, but its time cannot be parsed.
  const Case cases[] = {
      {"trevix_ticket_search", Value{{"query", "a b c d e f g h i j k"}}, kSearchRefused},
      {"trevix_ticket_search", Value{{"query", std::string(81, 'x')}}, kSearchRefused},
      {"trevix_ticket_search", Value{{"query", "?!"}}, kSearchRefused},
      {"trevix_ticket_search", Value{{"after_ticket_id", ticket.ticketId}}, kSearchRefused},
      {"trevix_ticket_run_history", Value{{"ticket", ticket.ticketId}, {"before_run_id", "r1"}},
       "Both run history cursor fields are required."},
      {"trevix_ticket_run_history",
       Value{{"ticket", ticket.ticketId}, {"before_created_at", "soon"}, {"before_run_id", "r1"}},
       "The run cursor timestamp is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toJson(c.arguments));
    const AgentDynamicToolResult result = runTask(tools->call(c.tool, c.arguments));
    EXPECT_FALSE(result.success);
    EXPECT_THAT(result.text, ::testing::StartsWith("RivuFoundationException(code: "));
    EXPECT_THAT(result.text, ::testing::HasSubstr(c.shown));
  }
}

TEST_F(ConversationToolsEndToEndTest, AProposalBecomesADraftTheAgentCanReadBack) {
  const Value proposed = answer("trevix_action", Value{{"disposition", "conversationOnly"},
                                                       {"ticketTitle", "Add dark mode"},
                                                       {"ticketDescription", "Follow the system."},
                                                       {"ticketWorkTier", "simple"}});
  const std::string draftId = proposed.at("proposalDraftId").get<std::string>();
  // The path starts below the organization, as the tools were given the organization's id when
  // they were built.
  const Value draft =
      answer("trevix_database_read",
             Value{{"document_path", "projects/" + projectId + "/ticketDrafts/" + draftId}});
  EXPECT_EQ(draft.at("id"), draftId);
  EXPECT_EQ(draft.at("data").at("title"), "Add dark mode");
  const Value drafts =
      answer("trevix_database_list",
             Value{{"collection_path", "projects/" + projectId + "/ticketDrafts"}});
  ASSERT_EQ(drafts.at("documents").size(), 1u);
  EXPECT_EQ(drafts.at("documents")[0].at("id"), draftId);
}

TEST_F(ConversationToolsEndToEndTest, SecretsAndOtherMembersRecordsNeverReachTheAgent) {
  // Records are stored under full backend paths, whereas the tools take paths relative to the
  // organization. Each of the three holds a value with the word "secret", so the last check
  // notices if any of them turns up in an error text.
  const std::string organization = "ostrel/v2/organizations/" + organizationId;
  storeTrusted(organization + "/hostProofs/h1", Value{{"proofDigest", "proof-secret-1"}});
  storeTrusted(organization + "/projects/" + projectId + "/tokens/t1",
               Value{{"token", "token-secret-2"}});
  storeTrusted(organization + "/members/someone-else",
               Value{{"accountId", "someone-else"}, {"note", "member-secret-3"}});
  struct Case {
    const char* tool;
    Value arguments;
  };
  // Each record is tried both by its own path and through its collection, since a list could show
  // what a read refuses.
  const Case cases[] = {
      {"trevix_database_read", Value{{"document_path", "hostProofs/h1"}}},
      {"trevix_database_list", Value{{"collection_path", "hostProofs"}}},
      {"trevix_database_read", Value{{"document_path", "projects/" + projectId + "/tokens/t1"}}},
      {"trevix_database_list", Value{{"collection_path", "projects/" + projectId + "/tokens"}}},
      {"trevix_database_read", Value{{"document_path", "members/someone-else"}}},
      {"trevix_database_list", Value{{"collection_path", "members"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toJson(c.arguments));
    const AgentDynamicToolResult result = runTask(tools->call(c.tool, c.arguments));
    EXPECT_FALSE(result.success);
    // The code is part of the check, so a failure of another kind, such as a bad argument, does
    // not pass for a refusal.
    EXPECT_THAT(result.text,
                ::testing::StartsWith("RivuFoundationException(code: permission-denied"));
    EXPECT_THAT(result.text, ::testing::Not(::testing::HasSubstr("secret")));
  }
}

}  // namespace
}  // namespace trevix
