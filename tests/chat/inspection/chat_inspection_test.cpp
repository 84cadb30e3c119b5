/*
 * Runs the chat inspection commands by name against a real provider and a recording gateway, and
 * checks the answers and refusal texts that a caller sees. The fixture binds a project and
 * delivers its main conversation with two proposals, so a test starts with something to act on. A
 * command is looked up in the handler list, run as a task, and judged by its returned value, by
 * its error message, or by what the gateway recorded. Commands that wait on the gateway need their
 * outcome completed by the test before the task can be awaited.
 */
#include "chat/inspection/chat_inspection.h"

#include "base/value.h"
#include "chat_test_entries.h"
#include "support/chat_provider_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::ChatProviderTest;
using test::runTask;

// The number of create-ticket mutations is what the tests vary: one makes a proposal that can be
// edited, two make one that the update command refuses as ambiguous. Title and description are the
// same in each mutation, "Cart" and "Soon", and later expectations rely on them.
RivuPlanProposal inspectedProposal(const std::string& id, int creates = 1) {
  RivuPlanProposal proposal{.id = id,
                            .conversationId = "project-p1",
                            .createdAtIso8601 = "2026-01-01T10:00:00Z",
                            .updatedAtIso8601 = "2026-01-01T10:00:00Z"};
  for (int i = 0; i < creates; ++i) {
    proposal.mutations.push_back(RivuPlanMutation{
        .id = "m" + std::to_string(i),
        .kind = RivuPlanMutationKind::createTicket,
        .data = std::make_shared<const Value>(Value{{"title", "Cart"}, {"description", "Soon"}})});
  }
  return proposal;
}

class ChatInspectionTest : public ChatProviderTest {
 protected:
  // The order matters: the base fixture is set up and the project bound before the conversation
  // and its feed page are delivered. The proposals arrive as feed entries, the way the provider
  // receives them in these tests, and not through a direct setter.
  void SetUp() override {
    ChatProviderTest::SetUp();
    bind();
    deliver(gateway->conversations, std::optional(conversation("project-p1", "p1")));
    deliver(gateway->latestPages,
            page({ConversationState::feedEntryForProposal(inspectedProposal("proposal-1")),
                  ConversationState::feedEntryForProposal(inspectedProposal("proposal-2", 2))}));
  }
  // A plain function and not a coroutine, so an unknown name throws at the call itself. That
  // std::logic_error is not caught by failureOf, so a misspelled command breaks the test instead
  // of passing for a refusal.
  QCoro::Task<std::optional<Value>> call(const std::string& command,
                                         InspectionParameters parameters = {}) {
    for (auto& [name, handler] : inspection->handlers()) {
      if (name == command) return handler(std::move(parameters));
    }
    throw std::logic_error("no command " + command);
  }
  // Runs the command to its end and turns its Error into text. A command that succeeds gives
  // "none", so an expected refusal that never came shows up as a mismatch.
  std::string failureOf(const std::string& command, InspectionParameters parameters = {}) {
    try {
      runTask(call(command, std::move(parameters)));
    } catch (const Error& error) {
      return error.message();
    }
    return "none";
  }

  // Initialized while the fixture is constructed, before SetUp runs, so provider and gateway must
  // already be created by the base class. The callback gives predictable labels: ticket
  // "proposal-1" becomes "RIVU-proposal-1".
  std::shared_ptr<ChatInspection> inspection = std::make_shared<ChatInspection>(
      provider, gateway, [](const RivuTicket& ticket) { return "RIVU-" + ticket.id; });
};

TEST_F(ChatInspectionTest, HandlersComeInTheHooksOrder) {
  std::vector<std::string> names;
  for (const auto& [name, handler] : inspection->handlers()) names.push_back(name);
  // ElementsAre checks the count as well as the order, so a new command has to be added here at
  // its own position.
  EXPECT_THAT(names, ::testing::ElementsAre("sendManagerMessage", "updateExactProposal",
                                            "dismissExactProposal", "startExactProposal",
                                            "sendTicketMessage", "retryTicketMessage",
                                            "conversation", "setPerformance", "roleContext",
                                            "compressContext", "lastMessages"));
}

TEST_F(ChatInspectionTest, RefusalsSayWhatIsMissing) {
  struct Case {
    std::string command;
    InspectionParameters parameters;
    std::string message;
  };
  // A blank body and a missing one get the same refusal, and so do an empty and a missing proposal
  // id. A title differs: leaving it out along with the description is one error, sending blanks is
  // another. The "proposal-2" row fails on its two mutations although the proposal exists, and the
  // start row fails because no ticket has been put in the ticket list.
  const std::vector<Case> cases = {
      {"sendManagerMessage", {{"body", "  "}}, "A message body is required."},
      {"sendTicketMessage", {}, "A message body is required."},
      {"updateExactProposal", {}, "An exact proposal id is required."},
      {"dismissExactProposal", {{"proposalId", ""}}, "An exact proposal id is required."},
      {"updateExactProposal", {{"proposalId", "proposal-1"}},
       "A proposal title or description is required."},
      {"updateExactProposal", {{"proposalId", "proposal-1"}, {"title", " "}},
       "Proposal title and description cannot be empty."},
      {"updateExactProposal", {{"proposalId", "nope"}, {"title", "T"}},
       "The exact proposed ticket is unavailable in the selected project conversation."},
      {"updateExactProposal", {{"proposalId", "proposal-2"}, {"title", "T"}},
       "The exact proposal must contain one create-ticket mutation."},
      {"startExactProposal", {{"proposalId", "proposal-1"}},
       "The proposed ticket was not materialized for the selected project."},
      {"sendTicketMessage", {{"body", "Hi"}, {"ticketId", "t9"}},
       "The exact selected-project ticket is unavailable."},
      {"retryTicketMessage", {}, "A message id is required."},
      {"retryTicketMessage", {{"messageId", "m9"}}, "The exact ticket message is unavailable."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf(c.command, c.parameters), c.message) << c.command;
  }
}

TEST_F(ChatInspectionTest, ProposalCommandsNeedTheMainChat) {
  // The proposal still exists in the main chat, so the refusals below come from the selected
  // conversation and not from a missing proposal.
  runTask(provider->selectConversation("ticket::p1::t1", true));
  EXPECT_EQ(failureOf("updateExactProposal", {{"proposalId", "proposal-1"}, {"title", "T"}}),
            "Select the project Main Chat before updating its proposal.");
  EXPECT_EQ(failureOf("dismissExactProposal", {{"proposalId", "proposal-1"}}),
            "Select the project Main Chat before dismissing its proposal.");
  EXPECT_EQ(failureOf("startExactProposal", {{"proposalId", "proposal-1"}}),
            "Select the project Main Chat before starting its proposal.");
}

TEST_F(ChatInspectionTest, UpdatingOnlyTheTitleKeepsAndAnswersTheDescription) {
  // The task is held rather than run to its end, because the gateway's save stays open until the
  // test completes it. Flushing events lets the command get as far as that save.
  auto updating = call("updateExactProposal", {{"proposalId", "proposal-1"}, {"title", "Basket"}});
  flushEvents();
  ASSERT_EQ(gateway->proposalSaves.size(), 1U);
  const RivuPlanProposal saved = gateway->proposalSaves[0]->proposal;
  EXPECT_EQ((*saved.mutations[0].data)["title"], "Basket");
  // Completing with the same proposal that was sent plays a backend that accepts the change as it
  // stands; only then can the task finish.
  gateway->proposalSaves[0]->outcome.complete(saved);
  const Value answer = *runTask(std::move(updating));
  // The description was not among the parameters, so "Soon" comes from the existing mutation.
  EXPECT_EQ(answer, (Value{{"status", "updated"},
                           {"projectId", "p1"},
                           {"conversationId", "project-p1"},
                           {"proposalId", "proposal-1"},
                           {"title", "Basket"},
                           {"description", "Soon"}}));
}

TEST_F(ChatInspectionTest, DismissingAnswersOnceTheProposalShowsRejected) {
  const Value answer = *runTask(call("dismissExactProposal", {{"proposalId", "proposal-1"}}));
  EXPECT_EQ(answer["status"], "dismissed");
  // A dismissal is journaled without an approval mode, which tells it apart from a start.
  EXPECT_FALSE(gateway->journal.at("proposal-1").approvalMode);
}

TEST_F(ChatInspectionTest, StartingAnswersTheMaterialisedTicket) {
  // The ticket carries the proposal's own id, which is how the command finds the materialized
  // ticket. It is in place beforehand, so the command has it to find; the refusal table covers the
  // case without it.
  tickets->tickets = {RivuTicket{.id = "proposal-1", .projectId = "p1"}};
  const Value answer = *runTask(call("startExactProposal", {{"proposalId", "proposal-1"}}));
  EXPECT_EQ(gateway->journal.at("proposal-1").approvalMode, RivuPlanProposalApprovalMode::start);
  EXPECT_EQ(answer["ticketId"], "proposal-1");
  EXPECT_EQ(answer["rivu"], "RIVU-proposal-1");
  EXPECT_EQ(answer["state"], "draft");
}

TEST_F(ChatInspectionTest, ReadingCommandsAnswerTheConversationAndTheLastFourMessages) {
  // Nothing is stored under the main conversation yet, so the answer has a null id instead of
  // failing.
  EXPECT_EQ((*runTask(call("conversation")))["id"], Value());
  RivuConversation stored = conversation("project-p1", "p1", 2);
  stored.codexThreadId = "thread-1";
  gateway->stored["project-p1"] = stored;
  const Value read = *runTask(call("conversation"));
  EXPECT_EQ(read["codexThreadId"], "thread-1");
  EXPECT_EQ(read["conversationGeneration"], 2);
  EXPECT_EQ(*runTask(call("roleContext")), (Value{{"context", nullptr}}));

  // Five messages are one more than the command returns, so m1 drops out and index 3 of the answer
  // is m5. Its 170 characters are cut to 160 and followed by an ellipsis.
  std::vector<RivuConversationFeedEntry> feed;
  for (int i = 1; i <= 5; ++i) {
    feed.push_back(test::chatFeedEntry("m" + std::to_string(i), "s" + std::to_string(i),
                                       "2026-01-01T10:00:00Z", "message",
                                       {{"conversationSequence", i},
                                        {"body", i == 5 ? std::string(170, 'x') : "short"}}));
  }
  deliver(gateway->latestPages, page(feed));
  const Value last = *runTask(call("lastMessages"));
  ASSERT_EQ(last["messages"].size(), 4U);
  EXPECT_EQ(last["messages"][3]["body"], std::string(160, 'x') + "\u2026");
  EXPECT_EQ(last["messages"][0]["author"], "user");
}

// The conversation starts on the "priority" tier, and choosing the model "normal" must remove it.
// Both ends are checked: the command sent carries a null tier, and the provider's own conversation
// no longer has one.
TEST_F(ChatInspectionTest, SetPerformanceClearsAServiceTier) {
  RivuConversation fast = conversation("project-p1", "p1");
  fast.serviceTier = "priority";
  deliver(gateway->conversations, std::optional(fast));
  EXPECT_EQ(*runTask(call("setPerformance", {{"model", "normal"}, {"effort", "high"}})),
            (Value{{"status", "ok"}}));
  EXPECT_TRUE(gateway->commands.back()->arguments["serviceTier"].is_null());
  EXPECT_FALSE(provider->selectedConversation()->serviceTier);
}

TEST_F(ChatInspectionTest, ATicketMessageIsSentWithItsTicket) {
  // The command resolves the id among the selected project's tickets, so the ticket has to be
  // listed first; an unlisted one such as t9 is refused in the table above.
  tickets->tickets = {RivuTicket{.id = "t1", .projectId = "p1"}};
  const Value answer = *runTask(call("sendTicketMessage", {{"body", "Go"}, {"ticketId", "t1"}}));
  EXPECT_EQ(answer["status"], "sent");
  EXPECT_EQ(answer["deliveryState"], "sent");
  ASSERT_EQ(gateway->sends.size(), 1U);
  EXPECT_EQ(gateway->sends[0]->options.ticketId, "t1");
}

}  // namespace
}  // namespace trevix
