/*
 * Drives a proposal action outbox against a real foundation gateway whose acceptances can be made
 * to fail, hang or lose their answer. A test submits a proposal, waits for the run, and then
 * compares three views: the action the outbox reports, the journal on disk and what the backend
 * stored. The fixture owns the journal folder, write chain, clock and application-state stream, so
 * a second outbox opened on them stands for a restarted process. Time only moves when a test
 * advances the clock, and the event loop has to be spun for pending work to react to it.
 */
#include "gateway/workspace/rivu_proposal_action_outbox.h"

#include "base/async/launch.h"
#include "base/async/serial_queue.h"
#include "base/value.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/foundation_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;

// The real foundation gateway, except that the test decides how the next acceptances end.
class ScriptedAcceptFoundation : public RivuFoundationGatewayImpl {
 public:
  // Only lostAnswer and pass reach the backend. The first accepts there and then throws, while
  // unavailable and hang stop before the real call.
  enum class Next { pass, unavailable, lostAnswer, hang };
  using RivuFoundationGatewayImpl::RivuFoundationGatewayImpl;

  // Consumes one script step per call and behaves like the real gateway once the script is empty.
  // With {hang, unavailable}, the first call waits, the second throws and the third is accepted.
  QCoro::Task<RivuTicketAcceptance> acceptTicketDraft(
      RivuTicketDraftAcceptance acceptance) override {
    // Counted and recorded before the script is applied, so attempts that fail or hang also show
    // up in accepts and keys.
    ++accepts;
    keys.push_back(acceptance.idempotencyKey);
    const Next next = script.empty() ? Next::pass : script.front();
    if (!script.empty()) script.pop_front();
    if (next == Next::unavailable) {
      throw RivuFoundationException("unavailable", "accept-ticket-draft", "Offline.");
    }
    // Waits here until a test completes the future. Completing it with an error rethrows at this
    // point, so the real acceptance below is not made.
    if (next == Next::hang) co_await never.future();
    QCoro::Task<RivuTicketAcceptance> accepting =
        RivuFoundationGatewayImpl::acceptTicketDraft(std::move(acceptance));
    RivuTicketAcceptance accepted = co_await std::move(accepting);
    // Thrown after the real acceptance has finished: the backend holds the ticket although the
    // caller sees a failure.
    if (next == Next::lostAnswer) {
      throw RivuFoundationException("internal", "accept-ticket-draft", "The answer was lost.");
    }
    co_return accepted;
  }

  std::deque<Next> script;
  int accepts = 0;
  std::vector<std::string> keys;
  // One completer serves all hanging calls. Once completed it no longer holds a call back.
  Completer<void> never;
};

class ProposalActionOutboxTest : public test::FoundationProjectTest {
 protected:
  using Next = ScriptedAcceptFoundation::Next;

  // Creates an outbox on the fixture's shared journal and returns once restoration has finished.
  // An action restored from the journal may still be running then, so a restart test has to wait
  // for its result.
  std::shared_ptr<RivuProposalActionOutbox> open() {
    RivuProposalActionOutbox::Dependencies deps{
        .accountUid = accountId(),
        .currentUid = [this] { return signedIn ? accountId() : std::string(); },
        .foundation = scripted,
        .clock = &clock,
        .journalRoot = root.path(),
        .journalChain = chain,
        .applicationStates = states.stream(),
        .log = [this](const std::string& line) { logged.push_back(line); }};
    auto outbox = RivuProposalActionOutbox::create(std::move(deps));
    runTask(awaitRestoration(outbox));
    return outbox;
  }
  // Takes the pointer by value so that the coroutine itself keeps the outbox alive while it waits.
  static QCoro::Task<void> awaitRestoration(std::shared_ptr<RivuProposalActionOutbox> outbox) {
    co_await outbox->restoration();
  }

  // The proposal and its single mutation both carry the draft's id, which ties the action to the
  // stored draft. Status and mode are parameters so that a test can also build the later, accepted
  // form of the same proposal.
  RivuPlanProposal proposalFor(const RivuTicketDraft& draft,
                               RivuPlanProposalStatus status = RivuPlanProposalStatus::proposed,
                               std::optional<RivuPlanProposalApprovalMode> mode = {}) {
    Value data{{"title", draft.title}, {"description", "Do it."}, {"workerModel", "complex"}};
    return RivuPlanProposal{
        .id = draft.id,
        .conversationId = "project-" + projectId,
        .summary = "Proposed ticket",
        .mutations = {RivuPlanMutation{.id = draft.id,
                                       .kind = RivuPlanMutationKind::createTicket,
                                       .data = std::make_shared<const Value>(data)}},
        .status = status,
        .approvalMode = mode};
  }

  // An empty mode means discard; a mode means accept in that way. The arguments are taken by value
  // because the coroutine can outlive the caller's statement.
  QCoro::Task<void> submit(std::shared_ptr<RivuProposalActionOutbox> outbox,
                           std::optional<RivuPlanProposalApprovalMode> mode,
                           RivuPlanProposal proposal) {
    QCoro::Task<void> submitting =
        outbox->submit(mode, organizationId, projectId, std::move(proposal));
    co_await std::move(submitting);
  }

  // Requires that the outbox already knows the action, since the result is dereferenced unchecked.
  // It returns a copy, so a test has to call again to see a later state.
  RivuProposalAction actionOf(const std::shared_ptr<RivuProposalActionOutbox>& outbox,
                              const RivuPlanProposal& proposal) {
    return *outbox->actionFor(organizationId, projectId, proposal);
  }
  // The organization's work policy as the backend stores it (null when it has none).
  Value storedPolicy() {
    const std::optional<Value> document =
        runTask(foundation->readOrganizationDatabaseDocument(organizationId, "settings/work"));
    return document ? document->at("data") : Value();
  }
  // Counts entries through a fresh store on the same folder, not through the outbox's memory.
  // Sharing the chain puts this read behind journal writes queued earlier, such as the removal
  // that acknowledge() starts without being awaited.
  std::size_t journalEntries() {
    return runTask(RivuProposalActionStore(accountId(), root.path(), chain).readAll()).size();
  }
  // Runs the loop while virtual time passes in steps.
  void pass(Duration total, Duration step = std::chrono::seconds(1)) {
    for (Duration gone{}; gone < total; gone += step) {
      advance(step);
      test::spinUntil([] { return false; }, std::chrono::milliseconds(5));
    }
  }

  test::TempDir root;
  std::shared_ptr<SerialQueue> chain = std::make_shared<SerialQueue>();
  // Works on the same backend as the fixture's plain foundation. Tests use the plain one for reads
  // and for acceptances that must not appear in accepts or keys.
  std::shared_ptr<ScriptedAcceptFoundation> scripted =
      std::make_shared<ScriptedAcceptFoundation>(backend, clock, telemetry);
  StreamController<Qt::ApplicationState> states{StreamKind::Broadcast};
  std::vector<std::string> logged;
  bool signedIn = true;
};

TEST_F(ProposalActionOutboxTest, AcceptIsJournaledFirstAndAcknowledgementRemovesTheEntry) {
  const auto outbox = open();
  const RivuTicketDraft draft = this->draft("Add search");
  const RivuPlanProposal proposal = proposalFor(draft);
  runTask(submit(outbox, RivuPlanProposalApprovalMode::plan, proposal));

  const RivuProposalAction action = actionOf(outbox, proposal);
  EXPECT_EQ(action.resolvedStatus, RivuPlanProposalStatus::accepted);
  EXPECT_EQ(action.resolvedMode, RivuPlanProposalApprovalMode::plan);
  EXPECT_FALSE(action.failure);
  // The action's request id is what reaches the backend as the idempotency key, and it was sent
  // exactly once.
  EXPECT_EQ(scripted->keys, std::vector<std::string>{action.requestId});
  EXPECT_TRUE(runTask(foundation->readTicket(organizationId, projectId, draft.id)));
  // Success alone does not clear the journal; the entry stays until the proposal itself is seen as
  // accepted.
  EXPECT_EQ(journalEntries(), 1u);

  // A proposal still shown as proposed keeps the entry; the accepted one removes it.
  outbox->acknowledge(organizationId, projectId, proposal);
  // The status matches here but the mode does not: the action resolved as plan and this proposal
  // says queue, so the entry has to stay.
  outbox->acknowledge(
      organizationId, projectId,
      proposalFor(draft, RivuPlanProposalStatus::accepted, RivuPlanProposalApprovalMode::queue));
  EXPECT_EQ(journalEntries(), 1u);
  outbox->acknowledge(
      organizationId, projectId,
      proposalFor(draft, RivuPlanProposalStatus::accepted, RivuPlanProposalApprovalMode::plan));
  EXPECT_EQ(journalEntries(), 0u);
  // Acknowledgement removes the journal entry only. The outbox still answers for the action from
  // memory.
  EXPECT_TRUE(outbox->actionFor(organizationId, projectId, proposal));
}

TEST_F(ProposalActionOutboxTest, ADiscardResolvesRejectedAndADiscardOfAnAcceptedDraftConflicts) {
  const auto outbox = open();
  const RivuPlanProposal dropped = proposalFor(draft("Drop me"));
  runTask(submit(outbox, std::nullopt, dropped));
  EXPECT_EQ(actionOf(outbox, dropped).resolvedStatus, RivuPlanProposalStatus::rejected);
  EXPECT_FALSE(actionOf(outbox, dropped).failure);

  const RivuTicketAcceptance accepted = accept("Keep me", 1);
  RivuPlanProposal kept = proposalFor(draft("unused"));
  // Points the proposal at a ticket that is already accepted. The mutation keeps the unused
  // draft's id, so the conflict below comes from the proposal's own id.
  kept.id = accepted.ticketId;
  runTask(submit(outbox, std::nullopt, kept));
  // An action can be resolved and carry a failure at once: the draft's true state is accepted, and
  // the conflict says that the discard did not win.
  EXPECT_EQ(actionOf(outbox, kept).resolvedStatus, RivuPlanProposalStatus::accepted);
  EXPECT_EQ(actionOf(outbox, kept).failure, RivuFailure::conflict);
}

// Queue mode does more than accept the ticket: it also stores automatic merging and the consent to
// it in the organization's work policy. The account may change that policy here, unlike in the
// next test.
TEST_F(ProposalActionOutboxTest, QueueingPutsAnEditorsOrganizationOnAutomaticMerging) {
  const auto outbox = open();
  const RivuPlanProposal proposal = proposalFor(draft("Ship it"));
  runTask(submit(outbox, RivuPlanProposalApprovalMode::queue, proposal));
  EXPECT_FALSE(actionOf(outbox, proposal).failure);
  EXPECT_EQ(actionOf(outbox, proposal).resolvedMode, RivuPlanProposalApprovalMode::queue);
  const Value policy = storedPolicy();
  EXPECT_EQ(policy.at("ticketMergePolicy"), "automatic");
  EXPECT_EQ(policy.at("mainChatQuickFixMergePolicy"), "automatic");
  EXPECT_EQ(policy.at("automaticMergeConsent").at("status"), "accepted");
}

TEST_F(ProposalActionOutboxTest, APlainMemberCannotGrantAutomaticMergingByQueueing) {
  const auto outbox = open();
  const RivuPlanProposal proposal = proposalFor(draft("Ship it"));
  // The account is demoted to a plain member of the organization.
  const std::string membership =
      "ostrel/v2/organizations/" + organizationId + "/members/" + accountId();
  Value member{{"accountId", accountId()}, {"status", "active"}, {"role", "member"}};
  // Stored with the backend's own authority, since the change has to take effect whatever the
  // account itself may write.
  storeTrusted(membership, member);
  runTask(submit(outbox, RivuPlanProposalApprovalMode::start, proposal));
  EXPECT_EQ(actionOf(outbox, proposal).failure, RivuFailure::permissionDenied);
  // The refusal comes before the acceptance, so no ticket is created under a policy that the
  // member could not grant.
  EXPECT_EQ(scripted->accepts, 0);
  // A denied permission is final for this run. Unlike a timeout or an unavailable backend, it
  // schedules no retry.
  EXPECT_FALSE(outbox->isRecoveryScheduled());
  // Submitted again as a plan, the action keeps its first mode and is refused again.
  runTask(submit(outbox, RivuPlanProposalApprovalMode::plan, proposal));
  EXPECT_EQ(actionOf(outbox, proposal).approvalMode, RivuPlanProposalApprovalMode::start);
  EXPECT_EQ(actionOf(outbox, proposal).failure, RivuFailure::permissionDenied);
  EXPECT_EQ(scripted->accepts, 0);
  EXPECT_TRUE(storedPolicy().is_null());
}

// After a failed call the outbox looks at the draft to learn what really happened. The request id
// under which the draft was accepted decides the outcome: its own id means success, another one
// means conflict.
TEST_F(ProposalActionOutboxTest, ALostAnswerIsReconciledAgainstTheDraft) {
  const auto outbox = open();
  const RivuPlanProposal own = proposalFor(draft("Mine"));
  scripted->script = {Next::lostAnswer};
  runTask(submit(outbox, RivuPlanProposalApprovalMode::plan, own));
  EXPECT_EQ(actionOf(outbox, own).resolvedStatus, RivuPlanProposalStatus::accepted);
  EXPECT_FALSE(actionOf(outbox, own).failure);

  // Accepted meanwhile under another request: accepted, but a conflict.
  const RivuTicketDraft other = draft("Theirs");
  // Goes through the plain foundation, so it uses up no script step and leaves the scripted
  // counters alone.
  runTask(foundation->acceptTicketDraft({.draftId = other.id,
                                         .idempotencyKey = "someone-elses-accept-1",
                                         .organizationId = organizationId,
                                         .projectId = projectId}));
  const RivuPlanProposal theirs = proposalFor(other);
  // This attempt never reaches the backend, so the accepted status below can only stem from the
  // other request.
  scripted->script = {Next::unavailable};
  runTask(submit(outbox, RivuPlanProposalApprovalMode::plan, theirs));
  EXPECT_EQ(actionOf(outbox, theirs).resolvedStatus, RivuPlanProposalStatus::accepted);
  EXPECT_EQ(actionOf(outbox, theirs).failure, RivuFailure::conflict);
}

TEST_F(ProposalActionOutboxTest, TransientFailuresRetryAfter15sAndAStepGivesUpAfter60s) {
  const auto outbox = open();
  const RivuPlanProposal proposal = proposalFor(draft("Retry me"));
  // Three attempts are planned: the first hangs, the second is unavailable, and the third finds
  // the script empty and passes.
  scripted->script = {Next::hang, Next::unavailable};
  Future<void> submitted = toFuture(submit(outbox, RivuPlanProposalApprovalMode::plan, proposal));
  // The clock must not move before the call is hanging, or the 60 seconds would not be measured
  // from this step.
  ASSERT_TRUE(test::spinUntil([&] { return scripted->accepts == 1; }));
  pass(std::chrono::seconds(59));
  // At 59 seconds the step is still waiting; the one further second below brings it to the limit
  // of 60.
  EXPECT_FALSE(submitted.isDone());
  pass(std::chrono::seconds(1));
  ASSERT_TRUE(test::spinUntil([&] { return submitted.isDone(); }))
      << ::testing::PrintToString(logged) << scripted->accepts;
  EXPECT_EQ(actionOf(outbox, proposal).failure, RivuFailure::timedOut);
  EXPECT_TRUE(outbox->isRecoveryScheduled());

  // The retry after 15 s fails again (unavailable); the next one succeeds.
  pass(std::chrono::seconds(15));
  // Waits for the new schedule as well as for the failure. Advancing the clock before the retry
  // timer is set would lose part of the next 15 seconds.
  ASSERT_TRUE(test::spinUntil([&] {
    return actionOf(outbox, proposal).failure == RivuFailure::unavailable &&
           outbox->isRecoveryScheduled();
  }));
  EXPECT_EQ(scripted->accepts, 2);
  pass(std::chrono::seconds(15));
  ASSERT_TRUE(test::spinUntil([&] { return actionOf(outbox, proposal).isResolved(); }));
  EXPECT_EQ(scripted->accepts, 3);
  // All three attempts used one key, which lets the backend recognise a repeat of the same
  // request.
  EXPECT_EQ(std::set<std::string>(scripted->keys.begin(), scripted->keys.end()).size(), 1u);
  EXPECT_FALSE(outbox->isRecoveryScheduled());
}

// The first outbox is disposed during its call, and a second one on the same journal finishes the
// action without a new submit.
TEST_F(ProposalActionOutboxTest, ARestartRunsAJournaledActionOnceWithItsRequestId) {
  const RivuTicketDraft draft = this->draft("Once");
  const RivuPlanProposal proposal = proposalFor(draft);
  std::string requestId;
  {
    const auto first = open();
    // The backend accepted, but the answer never came: the first launch ends there.
    scripted->script = {Next::hang};
    // Launched without waiting, because this submission hangs and would block the test.
    launch(submit(first, RivuPlanProposalApprovalMode::plan, proposal), "submit");
    ASSERT_TRUE(test::spinUntil([&] { return scripted->accepts == 1; }));
    requestId = actionOf(first, proposal).requestId;
    first->dispose();
    // The process is gone: its call ends without reaching the disposed outbox.
    scripted->never.tryCompleteError(std::make_exception_ptr(
        RivuFoundationException("unavailable", "accept-ticket-draft", "The process ended.")));
    test::spinUntil([] { return false; }, std::chrono::milliseconds(20));
    // The error from the ended call must leave no trace: a disposed outbox no longer updates its
    // action.
    EXPECT_FALSE(actionOf(first, proposal).failure);
  }
  // Plays the backend's half of the lost call. The scripted call hung before reaching the backend,
  // so the draft is accepted here under the same request id.
  runTask(foundation->acceptTicketDraft({.draftId = draft.id,
                                         .idempotencyKey = requestId,
                                         .organizationId = organizationId,
                                         .projectId = projectId}));
  const auto second = open();
  ASSERT_TRUE(test::spinUntil([&] { return actionOf(second, proposal).isResolved(); }));
  EXPECT_FALSE(actionOf(second, proposal).failure);
  // One key from each launch, both equal. The repeated id is why the second launch sees its own
  // acceptance and not a conflict.
  EXPECT_EQ(scripted->keys, (std::vector<std::string>{requestId, requestId}));
  // A second submit with another mode neither changes nor repeats the resolved action.
  runTask(submit(second, RivuPlanProposalApprovalMode::start, proposal));
  EXPECT_EQ(actionOf(second, proposal).resolvedMode, RivuPlanProposalApprovalMode::plan);
  EXPECT_EQ(scripted->accepts, 2);
}

TEST_F(ProposalActionOutboxTest, SigningOutStopsARunQuietlyAndResumeRetriesIt) {
  const auto outbox = open();
  const RivuPlanProposal proposal = proposalFor(draft("Later"));
  signedIn = false;
  runTask(submit(outbox, RivuPlanProposalApprovalMode::plan, proposal));
  // Being signed out is not a failure: the action stays known, unresolved and without an error,
  // ready for a later run.
  EXPECT_FALSE(actionOf(outbox, proposal).failure);
  EXPECT_FALSE(actionOf(outbox, proposal).isResolved());
  EXPECT_EQ(scripted->accepts, 0);

  signedIn = true;
  states.add(Qt::ApplicationInactive);
  // Gives a wrongly triggered run 20 ms to show itself. Only the change to active may start one.
  test::spinUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(scripted->accepts, 0);
  states.add(Qt::ApplicationActive);
  ASSERT_TRUE(test::spinUntil([&] { return actionOf(outbox, proposal).isResolved(); }));
}

TEST_F(ProposalActionOutboxTest, AnUnreadableJournalHoldsEveryActionUntilItCanBeRead) {
  // The account folder is a file: listing it fails.
  const RivuProposalActionStore store(accountId(), root.path(), chain);
  // Creates the parent only, so that the account folder's own path is free for the file that takes
  // its place.
  std::filesystem::create_directories(store.accountFolder().parent_path());
  { std::ofstream(store.accountFolder()) << "x"; }
  const auto outbox = open();
  EXPECT_THAT(logged, ::testing::Contains(
                          ::testing::HasSubstr("Proposal action journal could not be read")));
  const RivuPlanProposal proposal = proposalFor(draft("Blocked"));
  runTask(submit(outbox, RivuPlanProposalApprovalMode::plan, proposal));
  EXPECT_EQ(scripted->accepts, 0);
  // While the journal cannot be read, the submit ends in a failure and nothing is sent to the
  // backend.
  EXPECT_TRUE(actionOf(outbox, proposal).failure);

  std::filesystem::remove(store.accountFolder());
  // The same outbox recovers: a new submit gets past the journal once the path is free again, with
  // no restart needed.
  runTask(submit(outbox, RivuPlanProposalApprovalMode::plan, proposal));
  EXPECT_TRUE(actionOf(outbox, proposal).isResolved());
}

}  // namespace
}  // namespace trevix
