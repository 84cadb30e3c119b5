/*
 * Checks how a proposal and its action state turn into what a plan card shows: title, status line,
 * error text and which parts are visible. Most tests build the card directly from hand-made input,
 * which needs no provider. The last one starts earlier, at a timeline entry, and lets a bound
 * provider supply the effective proposal and action state before the card is built. There a
 * missing action state means the journal is gone, which still gives a card but one without
 * actions.
 */
#include "chat/proposals/plan_proposal_card_model.h"

#include "base/value.h"
#include "chat/timeline/conversation_timeline_entry.h"
#include "shell/texts/app_string_resolver.h"
#include "support/chat_provider_fixture.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::ChatProviderTest;
using test::runTask;

RivuPlanMutation cardTicketMutation(
    Value data, RivuPlanMutationKind kind = RivuPlanMutationKind::createTicket) {
  return RivuPlanMutation{
      .id = "m1", .kind = kind, .data = std::make_shared<const Value>(std::move(data))};
}

// The summary serves as the card title when the proposal holds more than one ticket, so its text
// differs from the ticket titles. The status defaults to proposed, the one status here for which a
// card can offer actions.
RivuPlanProposal cardProposal(std::vector<RivuPlanMutation> mutations,
                              RivuPlanProposalStatus status = RivuPlanProposalStatus::proposed) {
  return RivuPlanProposal{.id = "proposal-1",
                          .conversationId = "project-p1",
                          .summary = "Two changes",
                          .mutations = std::move(mutations),
                          .status = status};
}

std::string shown(const std::optional<StringValue>& value) {
  return value ? value->resolve(AppStringResolver()) : std::string("<none>");
}

// The spaces around the title are deliberate: the cards are expected to show "Add a cart" without
// them.
const Value kOpenTicket = {
    {"title", " Add a cart "}, {"description", "Soon"}, {"workerModel", "x"}};

TEST(PlanProposalCardModelTest, RowsFollowTheProposalAndTheActionState) {
  const PlanProposalActionState idle{};
  const PlanProposalActionState running{.inProgress = true};
  // The four flags at the end are, in order, the visibility of the description, the worker profile
  // field, the work metadata and the actions. An empty state stands for a journal that is gone,
  // which differs from idle, a state with nothing running.
  struct Case {
    const char* name;
    RivuPlanProposal proposal;
    bool streaming;
    std::optional<PlanProposalActionState> state;
    std::string title;
    std::string statusLine;
    bool description, workerField, workMetadata, actions;
  };
  // An open proposal with one complete ticket shows the worker field and the actions. Streaming, a
  // running action or a missing state replaces both with read-only metadata. Without a description
  // the worker field stays but the actions go. Two tickets switch the title to the summary and
  // hide all four parts, and so does a final status, which keeps the ticket title.
  const std::vector<Case> cases = {
      {"open", cardProposal({cardTicketMutation(kOpenTicket)}), false, idle, "Add a cart", "<none>",
       true, true, false, true},
      {"generating", cardProposal({cardTicketMutation(kOpenTicket)}), true, idle, "Add a cart",
       "Drafting your plan…", true, false, true, false},
      {"action running", cardProposal({cardTicketMutation(kOpenTicket)}), false, running,
       "Add a cart", "<none>", true, false, true, false},
      {"no description", cardProposal({cardTicketMutation({{"title", "Only a title"}})}), false,
       idle, "Only a title", "<none>", false, true, false, false},
      {"two tickets",
       cardProposal({cardTicketMutation(kOpenTicket), cardTicketMutation(kOpenTicket)}), false,
       idle, "Two changes", "<none>", false, false, false, false},
      {"accepted in start mode",
       cardProposal({cardTicketMutation(kOpenTicket)}, RivuPlanProposalStatus::accepted), false,
       PlanProposalActionState{.approvalMode = RivuPlanProposalApprovalMode::start}, "Add a cart",
       "Accepted", false, false, false, false},
      {"dismissed",
       cardProposal({cardTicketMutation(kOpenTicket)}, RivuPlanProposalStatus::rejected), false,
       idle, "Add a cart", "Dismissed", false, false, false, false},
      {"journal gone", cardProposal({cardTicketMutation(kOpenTicket)}), false, std::nullopt,
       "Add a cart", "<none>", true, false, true, false},
  };
  for (const Case& c : cases) {
    // Names the row in any failure message, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    const PlanProposalCardModel card = PlanProposalCardModel::build(
        {.proposal = c.proposal, .streaming = c.streaming, .actionState = c.state});
    EXPECT_EQ(card.key, "trevix-code-plan-proposal-proposal-1");
    EXPECT_EQ(card.title.resolve(AppStringResolver()), c.title);
    EXPECT_EQ(shown(card.statusLine), c.statusLine);
    EXPECT_EQ(card.showsDescription, c.description);
    EXPECT_EQ(card.showsWorkerProfileField, c.workerField);
    EXPECT_EQ(card.showsWorkMetadata, c.workMetadata);
    EXPECT_EQ(card.showsActions, c.actions);
  }
}

TEST(PlanProposalCardModelTest, ResultTextsFollowTheMode) {
  const RivuPlanProposal accepted =
      cardProposal({cardTicketMutation(kOpenTicket)}, RivuPlanProposalStatus::accepted);
  EXPECT_EQ(shown(PlanProposalCardModel::resultText(accepted, RivuPlanProposalApprovalMode::plan)),
            "Added to plan");
  EXPECT_EQ(shown(PlanProposalCardModel::resultText(accepted, RivuPlanProposalApprovalMode::queue)),
            "Added to queue");
  // Without a mode the text falls back to the plain "Accepted". The superseded case has no
  // mutations at all, so its text has to come from the status alone.
  EXPECT_EQ(shown(PlanProposalCardModel::resultText(accepted, std::nullopt)), "Accepted");
  EXPECT_EQ(shown(PlanProposalCardModel::resultText(
                cardProposal({}, RivuPlanProposalStatus::superseded), std::nullopt)),
            "Superseded by a revised proposal");
}

TEST(PlanProposalCardModelTest, ErrorsEvidenceAndLabels) {
  // Works on a copy, because kOpenTicket is shared by the other tests.
  Value data = kOpenTicket;
  // Of the three entries just the first is an image. The file entry and the bare string have to be
  // skipped without an error, which leaves one request image.
  data["requestImages"] = Value::array(
      {Value{{"id", "a"}, {"url", "https://x.test/a.png"}, {"kind", "image"}},
       Value{{"id", "b"}, {"url", "https://x.test/b.pdf"}, {"kind", "file"}}, Value("junk")});
  // An excerpt of nothing but spaces counts as absent, and the padded, capitalised backend comes
  // out as "codex".
  data["requestExcerpt"] = "  ";
  data["agentBackend"] = " Codex ";
  RivuPlanProposal proposal = cardProposal({cardTicketMutation(data)});
  // With no acceptedTicketLabel given, the label comes from this id with its spaces removed.
  proposal.canonicalTicketIds = std::vector<std::string>{" ticket-9 "};

  // A failed action has its own error text and takes canRetry from the state. The text is searched
  // for a sentence instead of compared whole, so it may hold more than that sentence.
  const PlanProposalCardModel failedAction = PlanProposalCardModel::build(
      {.proposal = proposal,
       .actionState = PlanProposalActionState{.inProgress = true,
                                              .error = PlanProposalActionError::failed,
                                              .failure = RivuFailure::unavailable,
                                              .canRetry = true}});
  EXPECT_TRUE(failedAction.canRetry);
  EXPECT_NE(shown(failedAction.errorText).find("Could not complete this proposal action."),
            std::string::npos);
  EXPECT_EQ(failedAction.requestImages.size(), 1U);
  EXPECT_FALSE(failedAction.requestExcerpt);
  EXPECT_EQ(failedAction.agentBackend, "codex");
  EXPECT_EQ(failedAction.ticketLabel, "ticket-9");
  EXPECT_TRUE(failedAction.liveRegion);

  // A persistence failure picks the other error text and offers no retry. The actions stay visible
  // because inProgress is false here, so the user can still act on the proposal. The explicit
  // label SHOP-4 wins over the canonical id ticket-9.
  const PlanProposalCardModel failedSave = PlanProposalCardModel::build(
      {.proposal = proposal,
       .actionState = PlanProposalActionState{.error = PlanProposalActionError::failed,
                                              .failure = RivuFailure::timedOut,
                                              .isPersistenceFailure = true},
       .acceptedTicketLabel = "SHOP-4"});
  EXPECT_FALSE(failedSave.canRetry);
  EXPECT_TRUE(failedSave.showsActions);
  EXPECT_NE(shown(failedSave.errorText).find("Could not save your proposal changes."),
            std::string::npos);
  EXPECT_EQ(failedSave.ticketLabel, "SHOP-4");
}

class PlanProposalCardInputTest : public ChatProviderTest {
 protected:
  void SetUp() override {
    ChatProviderTest::SetUp();
    bind();
  }
  // Carries the proposal both as a feed entry and directly, so the input can be built from the
  // entry without the proposal being delivered to the provider's state first.
  ConversationTimelineEntry entryFor(const RivuPlanProposal& proposal) {
    return {.id = proposal.id,
            .type = ConversationTimelineEntryType::proposal,
            .feedEntry = ConversationState::feedEntryForProposal(proposal),
            .proposal = proposal};
  }
};

TEST_F(PlanProposalCardInputTest, ASignedOutJournalShowsTheProposalWithoutActions) {
  const RivuPlanProposal proposal = cardProposal({cardTicketMutation(kOpenTicket)});
  // Leaves an accepted entry in the journal while the local proposal stays proposed. The status
  // checks before and after the sign-out rely on that difference.
  runTask(provider->applyPlanProposal(proposal, RivuPlanProposalApprovalMode::queue));
  const auto running =
      PlanProposalCardModel::inputFor(provider->planProposals(), entryFor(proposal));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->proposal.status, RivuPlanProposalStatus::accepted);
  ASSERT_TRUE(running->actionState);
  EXPECT_TRUE(running->actionState->inProgress);

  // The sign-out races the timeline: the card still builds, from the entry's own proposal.
  gateway->proposalJournalGone = true;
  const auto signedOut =
      PlanProposalCardModel::inputFor(provider->planProposals(), entryFor(proposal));
  ASSERT_TRUE(signedOut);
  // The empty action state marks the missing journal. The status falls back from accepted to
  // proposed, as the entry's own proposal has it.
  EXPECT_FALSE(signedOut->actionState);
  EXPECT_EQ(signedOut->proposal.status, RivuPlanProposalStatus::proposed);
  const PlanProposalCardModel card = PlanProposalCardModel::build(*signedOut);
  EXPECT_FALSE(card.showsActions);
  EXPECT_FALSE(card.showsWorkerProfileField);
  EXPECT_FALSE(card.errorText);
  EXPECT_TRUE(card.showsDescription);

  // An entry that carries no proposal, such as a message, gives no input at all, so callers have
  // to test the result before building a card.
  EXPECT_FALSE(PlanProposalCardModel::inputFor(
      provider->planProposals(),
      ConversationTimelineEntry{.id = "m", .type = ConversationTimelineEntryType::message}));
}

}  // namespace
}  // namespace trevix
