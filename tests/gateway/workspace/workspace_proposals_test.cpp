/*
 * Takes plan proposals from a ticket draft through approving, discarding, editing and
 * acknowledging. The gateway under test is built on a foundation gateway that can make a chosen
 * draft update or accept fail, while other calls go to the fixture's backend. A submitted action
 * lives in the signed-in account's outbox and in a journal on disk until its final state is
 * acknowledged, and the tests follow it through refusals, a lost connection and a change of
 * account. They share the journal chain and the application state stream with the gateway, and the
 * last test maps drafts without a gateway.
 */
#include "base/async/serial_queue.h"
#include "base/log.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_plan_proposal_unavailable_exception.h"
#include "gateway/foundation/rivu_foundation_ticket.h"
#include "gateway/workspace/rivu_proposal_action_outbox.h"
#include "gateway/workspace/rivu_proposal_action_store.h"
#include "gateway/workspace/rivu_workspace_proposals.h"
#include "support/error_matchers.h"
#include "support/failure_capture.h"
#include "workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::spinUntil;
using test::ThrowsCode;

// Wraps the wait for the journal to be read into a task that runTask can run. The shared pointer
// is a parameter of the coroutine, so the outbox lives until the wait is over.
QCoro::Task<void> restorationOf(std::shared_ptr<RivuProposalActionOutbox> outbox) {
  co_await outbox->restoration();
}

// The real foundation gateway, except that the next draft update can lose a race.
class RacingDraftFoundation : public RivuFoundationGatewayImpl {
 public:
  // Both losing outcomes end in the same error; they differ in what the backend holds afterwards.
  // With acceptedMeanwhile the draft has really been accepted, with refused it is still an open
  // draft.
  enum class Race { none, acceptedMeanwhile, refused };
  using RivuFoundationGatewayImpl::RivuFoundationGatewayImpl;

  QCoro::Task<RivuTicketDraft> updateTicketDraft(RivuTicketDraft draft) override {
    const Race race = next;
    // Cleared before anything else happens, so one setting costs one update and the following
    // update goes through as usual.
    next = Race::none;
    if (race == Race::acceptedMeanwhile) {
      // Accepts the draft under a key of its own, as another client would, before the update is
      // refused. The call goes through the override below, so a pending offline count would make
      // this accept fail first.
      RivuTicketDraftAcceptance acceptance{.draftId = draft.id,
                                           .idempotencyKey = "accepted-elsewhere-0001",
                                           .organizationId = draft.organizationId,
                                           .projectId = draft.projectId};
      QCoro::Task<RivuTicketAcceptance> accepting = acceptTicketDraft(std::move(acceptance));
      co_await std::move(accepting);
    }
    // Thrown for both races, so the caller cannot tell them apart by the error and has to read the
    // draft again.
    if (race != Race::none) {
      throw RivuFoundationException("failed-precondition", "update-ticket-draft",
                                    "The ticket draft changed since it was read.");
    }
    QCoro::Task<RivuTicketDraft> updating =
        RivuFoundationGatewayImpl::updateTicketDraft(std::move(draft));
    co_return co_await std::move(updating);
  }

  QCoro::Task<RivuTicketAcceptance> acceptTicketDraft(
      RivuTicketDraftAcceptance acceptance) override {
    // Counts down and throws before the real call, so the accept never reaches the backend and a
    // later attempt starts from an unchanged draft.
    if (offlineAccepts > 0) {
      --offlineAccepts;
      throw RivuFoundationException("unavailable", "accept-ticket-draft", "Offline.");
    }
    QCoro::Task<RivuTicketAcceptance> accepting =
        RivuFoundationGatewayImpl::acceptTicketDraft(std::move(acceptance));
    co_return co_await std::move(accepting);
  }

  Race next = Race::none;
  // How many of the coming accepts fail as unavailable; the one after them succeeds.
  int offlineAccepts = 0;
};

// Replaces the base fixture's gateway by one whose failures, journal, log and application states
// the tests control.
class WorkspaceProposalsTest : public test::WorkspaceGatewayTest {
 protected:
  void SetUp() override {
    // The base sets up first, since the sign-in, the project and the gateway disposed next come
    // from it.
    WorkspaceGatewayTest::SetUp();
    workspace->dispose();
    // The same journal root and chain are used again by journalEntries, and the state stream is
    // the one the tests feed, so both sides see one journal and one sequence of states.
    workspace = RivuFoundationWorkspaceGateway::create(
        RivuGatewayServices{.backend = backend,
                            .auth = auth,
                            .telemetry = telemetry,
                            .log = std::make_shared<DebugLog>(clock, logged),
                            .proposalJournalRoot = journal.path(),
                            .proposalJournalChain = journalChain,
                            .applicationStates = applicationStates.stream()},
        std::make_shared<RivuProjectConversationGatewayImpl>(
            backend, std::make_shared<RivuProjectConversationRegistries>(clock, telemetry)),
        racing, clock);
    // Loads the project's organization, as the chat's project list would.
    ASSERT_EQ(runTask(workspace->organizationIdForProject(projectId)), organizationId);
  }

  // The gateway reads the project out of a conversation id of this form; an id such as "chat" has
  // no project and is refused.
  std::string conversation() const { return "project-" + projectId; }

  RivuPlanProposal proposalFor(const RivuTicketDraft& draft) {
    return RivuWorkspaceProposals::planProposalForDraft(draft, conversation());
  }

  // The draft as the backend stores it now, whatever its state.
  RivuTicketDraft storedDraft(const std::string& draftId) {
    const std::optional<Value> document = runTask(foundation->readOrganizationDatabaseDocument(
        organizationId, "projects/" + projectId + "/ticketDrafts/" + draftId));
    return RivuTicketDraft::fromMap(document->at("data"));
  }

  // An empty mode discards the proposal; a given mode accepts it in that way. A refusal by the
  // backend does not make this task fail: it is recorded on the action, which the tests then look
  // up.
  QCoro::Task<void> submit(std::optional<RivuPlanProposalApprovalMode> mode,
                           RivuPlanProposal proposal) {
    QCoro::Task<void> submitting = workspace->submitProposalAction(std::move(proposal), mode);
    co_await std::move(submitting);
  }

  // The status a RivuPlanProposalUnavailableException carries (none when the draft is gone).
  std::optional<RivuPlanProposalStatus> unavailableStatus(QCoro::Task<RivuPlanProposal> task) {
    const std::optional<RivuPlanProposalUnavailableException> unavailable =
        test::thrownAs<RivuPlanProposalUnavailableException>([&task] { runTask(std::move(task)); });
    return unavailable ? unavailable->status() : std::nullopt;
  }

  // Read on the gateway's journal chain, so that no removal runs under the read.
  std::size_t journalEntries() {
    return runTask(RivuProposalActionStore(accountId(), journal.path(), journalChain).readAll())
        .size();
  }

  std::shared_ptr<RacingDraftFoundation> racing =
      std::make_shared<RacingDraftFoundation>(backend, clock, telemetry);
  // Must be the object handed to the gateway: sharing it puts the gateway's journal work and the
  // reads of the tests in one line, one after the other.
  std::shared_ptr<SerialQueue> journalChain = std::make_shared<SerialQueue>();
  StreamController<Qt::ApplicationState> applicationStates{StreamKind::Broadcast};
  std::shared_ptr<MemoryLogSink> logged = std::make_shared<MemoryLogSink>();
};

// Each case makes its own draft, submits it and follows the action to its end. Before the submit
// there is no action, after it the action is resolved without a failure, and after the
// acknowledgement the journal is empty again for the next case.
TEST_F(WorkspaceProposalsTest, AcceptedProposalsReachTheBoardAndADiscardRejectsTheDraft) {
  struct Case {
    std::optional<RivuPlanProposalApprovalMode> mode;
    std::optional<RivuTicketLifecycle> lifecycle;
  };
  const std::vector<Case> cases = {
      {RivuPlanProposalApprovalMode::plan, RivuTicketLifecycle::planned},
      {RivuPlanProposalApprovalMode::queue, RivuTicketLifecycle::queued},
      // A started ticket waits in the queue, its run marked to start, until a host takes it.
      {RivuPlanProposalApprovalMode::start, RivuTicketLifecycle::queued},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string name = c.mode ? std::string(enumName(*c.mode)) : std::string("discard");
    SCOPED_TRACE(name);
    const RivuTicketDraft draft = this->draft("Proposal " + name);
    // Made while the draft is open and kept in that state, so further down it serves as the
    // outdated copy a screen might still hold.
    const RivuPlanProposal proposal = proposalFor(draft);
    EXPECT_FALSE(workspace->proposalActionFor(proposal));
    runTask(submit(c.mode, proposal));

    const std::optional<RivuProposalAction> action = workspace->proposalActionFor(proposal);
    ASSERT_TRUE(action);
    EXPECT_FALSE(action->failure);
    // The ticket is looked up under the draft's id, the id an accepted draft's ticket has here; a
    // discarded draft must leave no ticket there.
    const std::optional<RivuTicket> ticket = runTask(workspace->readTicket(projectId, draft.id));
    if (c.lifecycle) {
      EXPECT_EQ(action->resolvedStatus, RivuPlanProposalStatus::accepted);
      ASSERT_TRUE(ticket);
      EXPECT_EQ(ticket->status, ticketStatusForLifecycle(*c.lifecycle));
    } else {
      EXPECT_EQ(action->resolvedStatus, RivuPlanProposalStatus::rejected);
      EXPECT_FALSE(ticket);
    }

    // The draft reads back in its final state; shown so, the journal entry goes.
    const RivuPlanProposal shown = proposalFor(storedDraft(draft.id));
    EXPECT_EQ(shown.status, action->resolvedStatus);
    EXPECT_EQ(shown.approvalMode, c.mode);
    // Editing the outdated copy must be refused, and the refusal must name the state the draft
    // reached in the meantime.
    EXPECT_EQ(unavailableStatus(workspace->updatePlanProposal(proposal)), shown.status);
    workspace->acknowledgeProposalAction(shown);
    // The entry is removed some time after the acknowledgement returns, so the count is polled.
    EXPECT_TRUE(spinUntil([&] { return journalEntries() == 0; }));
  }
}

TEST_F(WorkspaceProposalsTest, APlainMemberCannotPutTheOrganizationOnAutomaticMerging) {
  const std::string membership =
      "ostrel/v2/organizations/" + organizationId + "/members/" + accountId();
  // Overwrites the membership directly, lowering the account from whatever role it had to a plain
  // member before it submits.
  storeTrusted(membership,
               Value{{"accountId", accountId()}, {"status", "active"}, {"role", "member"}});
  const RivuTicketDraft draft = this->draft("Ship it");
  const RivuPlanProposal proposal = proposalFor(draft);
  // Queueing is what needs the organization's policy here. The submit returns normally and the
  // refusal is found on the action below.
  runTask(submit(RivuPlanProposalApprovalMode::queue, proposal));

  const std::optional<RivuProposalAction> action = workspace->proposalActionFor(proposal);
  ASSERT_TRUE(action);
  EXPECT_FALSE(action->isResolved());
  EXPECT_EQ(action->failure, RivuFailure::permissionDenied);
  EXPECT_THAT(logged->lines(),
              ::testing::Contains(::testing::HasSubstr(
                  "Only owners and admins may change the organization's work policy.")));
  // These checks show that the refusal came before any lasting step: there is no ticket, the draft
  // is still open, and no policy document was written.
  EXPECT_FALSE(runTask(workspace->readTicket(projectId, draft.id)));
  EXPECT_TRUE(storedDraft(draft.id).isPending());
  EXPECT_FALSE(
      runTask(foundation->readOrganizationDatabaseDocument(organizationId, "settings/work")));
  // Trying again would not help an account that lacks the role, so this failure plans no retry, in
  // contrast to the offline failure of a later test.
  EXPECT_FALSE(workspace->proposalActions()->isRecoveryScheduled());
}

TEST_F(WorkspaceProposalsTest, TheOutboxFollowsTheSignedInAccount) {
  const std::string first = accountId();
  const std::shared_ptr<RivuProposalActionOutbox> firstOutbox = workspace->proposalActions();
  EXPECT_EQ(firstOutbox->accountUid(), first);
  // Asking twice must give the same object while the account stays; a second outbox would not know
  // the actions held by the first.
  EXPECT_EQ(workspace->proposalActions(), firstOutbox);
  const RivuTicketDraft draft = this->draft("Kept for later");
  const RivuPlanProposal proposal = proposalFor(draft);
  runTask(submit(RivuPlanProposalApprovalMode::plan, proposal));
  // The action is resolved but not acknowledged, so its entry stays on disk. The end of the test
  // depends on that.
  EXPECT_EQ(journalEntries(), 1u);

  runTask(backend->authentication().signOut());
  // The old outbox is retired when the gateway learns of the sign-out, which may take a few turns
  // of the event loop.
  ASSERT_TRUE(spinUntil([&] { return !firstOutbox->isCurrent(); }));
  EXPECT_THAT([&] { workspace->proposalActions(); },
              ThrowsCode("invalid_state", "Sign in to act on a proposal."));
  EXPECT_THAT(
      [&] { workspace->proposalActionFor(RivuPlanProposal{.id = "p", .conversationId = "chat"}); },
      ThrowsCode("invalid_state", "Conversation chat has no project identity."));

  // Another account gets an outbox of its own and knows nothing of the first one's project.
  signInByCode("bob@example.com", "second");
  ASSERT_TRUE(spinUntil([&] { return workspace->proposalActions()->accountUid() == accountId(); }));
  EXPECT_NE(accountId(), first);
  EXPECT_FALSE(workspace->proposalActionFor(proposal));
  // Acknowledging a proposal this account has no action for must do nothing and, above all, not
  // throw.
  workspace->acknowledgeProposalAction(proposal);
  // The proposal is the first account's. Bob's session has not loaded that project, so the submit
  // fails as a task error instead of being recorded as an action.
  EXPECT_THAT(submit(RivuPlanProposalApprovalMode::plan, proposal),
              FailsWithCode("invalid_state", "The proposal project has not been loaded."));

  // Back as the first account, the journal hands the resolved action to its new outbox.
  runTask(backend->authentication().signOut());
  // Signs in by a token for the stored id, and the next check confirms that it is the same
  // account, since the journal is kept per account.
  runTask(auth->signInWithCustomToken(customToken(first)));
  ASSERT_EQ(accountId(), first);
  const std::shared_ptr<RivuProposalActionOutbox> again = workspace->proposalActions();
  EXPECT_NE(again, firstOutbox);
  // The new outbox starts from the journal on disk, and the action can be found only after that
  // read is finished.
  runTask(restorationOf(again));
  // Loads the project's organization again, as SetUp did, because the gateway dropped what it knew
  // of projects when the account changed.
  ASSERT_EQ(runTask(workspace->organizationIdForProject(projectId)), organizationId);
  const std::optional<RivuProposalAction> restored = workspace->proposalActionFor(proposal);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->resolvedStatus, RivuPlanProposalStatus::accepted);

  workspace->dispose();
  EXPECT_FALSE(again->isCurrent());
}

TEST_F(WorkspaceProposalsTest, AnActiveApplicationResumesTheAccountsOutbox) {
  const RivuTicketDraft draft = this->draft("While offline");
  const RivuPlanProposal proposal = proposalFor(draft);
  // One accept fails and the next succeeds, so a single retry is enough to resolve the action.
  racing->offlineAccepts = 1;
  runTask(submit(RivuPlanProposalApprovalMode::plan, proposal));
  EXPECT_EQ(workspace->proposalActionFor(proposal)->failure, RivuFailure::unavailable);

  // Well before the 15 s retry, the application comes back to the front.
  applicationStates.add(Qt::ApplicationInactive);
  applicationStates.add(Qt::ApplicationActive);
  // The test never advances its clock, so what resolves the action here is the return to the
  // active state.
  ASSERT_TRUE(spinUntil([&] { return workspace->proposalActionFor(proposal)->isResolved(); }));
  EXPECT_FALSE(workspace->proposalActionFor(proposal)->failure);
  EXPECT_TRUE(runTask(workspace->readTicket(projectId, draft.id)));
}

// Each case starts from a draft whose agent backend is stored as "claude" and then edits it. The
// three cases are the three things an edit can do to that field: set it, clear it, or leave it
// alone.
TEST_F(WorkspaceProposalsTest, EditingStoresTheTicketAndRebuildsTheProposal) {
  struct Case {
    const char* name;
    std::optional<Value> agentBackend;  // none: the key is left out
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"mixed case", Value(" Codex "), "codex"},
      {"blank", Value(""), std::nullopt},
      {"left out", std::nullopt, "claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RivuTicketDraft draft = this->draft(std::string("Edit ") + c.name);
    draft.agentBackend = "claude";
    // Stored first, and the returned draft replaces the local one so that it carries the new
    // revision for the edit and for the comparison below.
    draft = runTask(foundation->updateTicketDraft(draft));
    // The values are deliberately untidy. The title loses its outer spaces, and the text "true"
    // for needsPreview does not count as the boolean true, so false is stored.
    Value data{{"title", "  Edited title "},
               {"description", "Now with details."},
               {"needsPreview", "true"},
               {"workerModel", "complex"}};
    // A missing key and an empty text mean different things: leaving it out keeps "claude", while
    // the empty text removes the value. The text " Codex " is trimmed and put in lower case.
    if (c.agentBackend) data["agentBackend"] = *c.agentBackend;
    RivuPlanProposal edit = proposalFor(draft);
    // The mutation holds its data as a shared constant value, so the edit puts a whole new object
    // in place instead of changing the one there.
    edit.mutations.front().data = std::make_shared<const Value>(data);

    const RivuPlanProposal updated = runTask(workspace->updatePlanProposal(edit));
    const RivuTicketDraft stored = storedDraft(draft.id);
    EXPECT_EQ(stored.title, "Edited title");
    EXPECT_EQ(stored.needsPreview, false);
    EXPECT_EQ(stored.agentBackend, c.stored);
    // One edit must make exactly one new revision; a draft without a revision counts as 0, so its
    // first edit gives 1.
    EXPECT_EQ(stored.revision, draft.revision.value_or(0) + 1);
    EXPECT_EQ(updated.status, RivuPlanProposalStatus::proposed);
    EXPECT_EQ(updated.mutations.front().data->at("title"), "Edited title");
    EXPECT_EQ(updated.mutations.front().data->at("workerModel"),
              resolveWorkerModel(std::string("complex")));
    // The remembered draft has to move on with the backend, as a further edit from the old
    // revision would look like a lost race.
    EXPECT_EQ(workspace->proposals().ticketDraftById().at(draft.id).revision, stored.revision);
  }

  RivuPlanProposal withoutTicket = proposalFor(this->draft("No ticket"));
  // With its one mutation turned into an update of a ticket, the proposal has nothing left that an
  // edit could store.
  withoutTicket.mutations.front().kind = RivuPlanMutationKind::updateTicket;
  EXPECT_THAT(workspace->updatePlanProposal(withoutTicket),
              FailsWithCode("invalid_state", "This proposal does not contain a ticket."));
}

// After a refused update the gateway reads the draft again. If the draft is still open the
// update's own error is passed on; if it has been decided or is gone, the caller gets the
// exception that names its state.
TEST_F(WorkspaceProposalsTest, ALostEditRaceNamesTheDraftsNewStateOrTheUpdatesOwnError) {
  const RivuPlanProposal stillDraft = proposalFor(this->draft("Still a draft"));
  racing->next = RacingDraftFoundation::Race::refused;
  EXPECT_THAT(workspace->updatePlanProposal(stillDraft),
              FailsWithCode<RivuFoundationException>("failed-precondition"));

  const RivuPlanProposal acceptedMeanwhile = proposalFor(this->draft("Taken meanwhile"));
  racing->next = RacingDraftFoundation::Race::acceptedMeanwhile;
  EXPECT_EQ(unavailableStatus(workspace->updatePlanProposal(acceptedMeanwhile)),
            RivuPlanProposalStatus::accepted);

  // A copy of a valid proposal, so besides the id the two stored identities must be cleared;
  // otherwise it would still carry those of the existing draft.
  RivuPlanProposal gone = stillDraft;
  gone.id = "missing-draft-1";
  gone.storedCanonicalActionId.reset();
  gone.storedIdentityAliases.reset();
  EXPECT_EQ(unavailableStatus(workspace->updatePlanProposal(gone)), std::nullopt);

  // An id that is a path never reaches another document.
  RivuPlanProposal nested = gone;
  // Joined to a collection path, this id would point at a document below the draft, so the lookup
  // has to refuse it as an invalid argument.
  nested.id = stillDraft.id + "/notes/n1";
  EXPECT_THAT(workspace->proposals().ticketDraftForProposal(nested),
              FailsWithCode<RivuFoundationException>("invalid-argument"));
}

// Calls the mapping on drafts built in memory, so the states, modes and ids can be ones that a
// backend would not readily produce.
TEST(PlanProposalForDraft, MapsTheDraftsStateModeAndIdentities) {
  struct Case {
    std::optional<std::string> state, approvalMode, acceptedTicketId;
    RivuPlanProposalStatus status;
    std::optional<RivuPlanProposalApprovalMode> mode;
    std::vector<std::string> ticketIds;
  };
  // In the second case " T-9 " is trimmed to the ticket id T-9. In the third "later" is no known
  // mode and gives none, and the blank ticket id makes the draft's own id d1 stand in. A state
  // with no mapping of its own, such as "merged", ends as superseded.
  const std::vector<Case> cases = {
      {"draft", std::nullopt, std::nullopt, RivuPlanProposalStatus::proposed, std::nullopt, {}},
      {"accepted",
       "queue",
       " T-9 ",
       RivuPlanProposalStatus::accepted,
       RivuPlanProposalApprovalMode::queue,
       {"T-9"}},
      {"accepted", "later", " ", RivuPlanProposalStatus::accepted, std::nullopt, {"d1"}},
      {"dismissed", std::nullopt, std::nullopt, RivuPlanProposalStatus::rejected, std::nullopt, {}},
      {"merged", std::nullopt, std::nullopt, RivuPlanProposalStatus::superseded, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.value_or("-"));
    // The text fields carry outer spaces in every case: " m7 " becomes the alias
    // ticket-proposal-source-m7, " Ann " becomes Ann, and the excerpt of two spaces counts as
    // absent.
    const RivuTicketDraft draft{.id = "d1",
                                .title = "Title",
                                .sourceMessageId = " m7 ",
                                .requestExcerpt = "  ",
                                .requestExcerptAuthor = " Ann ",
                                .state = c.state,
                                .approvalMode = c.approvalMode,
                                .acceptedTicketId = c.acceptedTicketId};
    const RivuPlanProposal proposal =
        RivuWorkspaceProposals::planProposalForDraft(draft, "project-p1");
    EXPECT_EQ(proposal.status, c.status);
    EXPECT_EQ(proposal.approvalMode, c.mode);
    EXPECT_EQ(proposal.canonicalTicketIds, c.ticketIds);
    EXPECT_EQ(proposal.canonicalActionId(), "d1");
    // The order matters as well as the content: the draft's id comes first and the alias made from
    // the source message second.
    EXPECT_EQ(proposal.identityAliases(),
              (std::vector<std::string>{"d1", "ticket-proposal-source-m7"}));
    const Value& data = *proposal.mutations.at(0).data;
    // An unset needsPreview is written out as false, whereas images and an excerpt that are
    // missing or blank leave their keys out altogether.
    EXPECT_EQ(data.at("needsPreview"), false);
    EXPECT_FALSE(data.contains("requestImages"));
    EXPECT_FALSE(data.contains("requestExcerpt"));
    EXPECT_EQ(data.at("requestExcerptAuthor"), "Ann");
  }
}

}  // namespace
}  // namespace trevix
