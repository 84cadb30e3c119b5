/*
 * Tests the draft that holds a user's edits to a proposal and decides when to save them. Typed
 * text waits for a pause of 350 milliseconds on a manual clock, while choices such as the worker
 * model are saved at once. Saves run one at a time, and edits made meanwhile are folded into the
 * next one. The scripted save function records each proposal and stays open until the test
 * completes or fails it, which makes the states before, during and after a save observable.
 */
#include "chat/proposals/proposal_draft_provider_impl.h"

#include "base/async/future.h"
#include "base/error.h"
#include "base/value.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// A save function whose saves the test completes one by one.
struct ScriptedProposalSaves {
  // Pairs the proposal as it was handed over with the completer that ends its save. It is held by
  // shared pointer, so a suspended save keeps its own record alive while the list grows.
  struct Save {
    RivuPlanProposal proposal;
    Completer<> outcome;
  };
  std::vector<std::shared_ptr<Save>> saves;

  // The returned function captures this object, which therefore has to stay in place for as long
  // as a draft may still save.
  ProposalDraftProviderImpl::SaveFunction function() {
    return [this](RivuPlanProposal proposal) -> QCoro::Task<void> {
      // The task runs at once up to its first wait, so the save is already listed when the call
      // returns. After the wait nothing but the local pointer is needed.
      auto save = std::make_shared<Save>(Save{std::move(proposal), {}});
      saves.push_back(save);
      co_await save->outcome.future();
    };
  }
  std::string title(std::size_t save, std::size_t mutation = 0) const {
    return (*saves.at(save)->proposal.mutations.at(mutation).data).value("title", "<none>");
  }
};

// The values are chosen to be changed or kept: a padded, capitalised backend to normalise,
// needsPreview set to true, and a project mutation whose workerModel the draft has to leave alone.
RivuPlanProposal draftProposal() {
  const auto data = [](Value value) { return std::make_shared<const Value>(std::move(value)); };
  return RivuPlanProposal{
      .id = "proposal-1",
      .conversationId = "project-p1",
      .mutations = {RivuPlanMutation{.id = "m1",
                                     .kind = RivuPlanMutationKind::createTicket,
                                     .data = data({{"title", "Cart"},
                                                   {"description", "Soon"},
                                                   {"workerModel", "simple"},
                                                   {"agentBackend", "  Claude "},
                                                   {"needsPreview", true}})},
                    RivuPlanMutation{.id = "m2",
                                     .kind = RivuPlanMutationKind::updateProject,
                                     .data = data({{"title", "Shop"}, {"workerModel", "kept"}})}}};
}

class ProposalDraftProviderTest : public test::ManualClockTest {
 protected:
  // Disposing comes first because it may start one more save for a pending edit, and the loop then
  // has to end that one too. Some saves were completed by the test itself, hence tryComplete.
  void TearDown() override {
    draft->dispose();
    // A save left open would outlive the test.
    for (const auto& save : saves.saves) save->outcome.tryComplete();
  }

  // Has to be declared before the draft, whose initialiser already takes a function that points
  // into this object.
  ScriptedProposalSaves saves;
  std::shared_ptr<ProposalDraftProviderImpl> draft =
      ProposalDraftProviderImpl::create(draftProposal(), saves.function(), clock);
};

TEST_F(ProposalDraftProviderTest, TypingSavesOnce350MillisecondsAfterTheLastKeystroke) {
  // Each keystroke restarts the wait. The last one falls at 400 ms, so nothing is saved at 749 ms
  // and the save starts at 750 ms. The trailing space is gone from the saved title.
  draft->setText(0, "C ", std::nullopt);
  advance(200ms);
  draft->setText(0, "Ca ", std::nullopt);
  advance(200ms);
  draft->setText(0, "Cat ", std::nullopt);
  advance(349ms);
  EXPECT_TRUE(saves.saves.empty());
  EXPECT_FALSE(draft->allowsDismissal());  // edits are unsaved
  advance(1ms);
  ASSERT_EQ(saves.saves.size(), 1U);
  EXPECT_EQ(saves.title(0), "Cat");
  EXPECT_FALSE(draft->allowsDismissal());  // the save runs
  saves.saves[0]->outcome.complete();
  EXPECT_FALSE(draft->isDirty());
  EXPECT_TRUE(draft->allowsDismissal());

  // A choice is saved at once.
  draft->setWorkerModel(0, "complex");
  ASSERT_EQ(saves.saves.size(), 2U);
  EXPECT_EQ((*saves.saves[1]->proposal.mutations[0].data)["workerModel"], "complex");
  saves.saves[1]->outcome.complete();
}

TEST_F(ProposalDraftProviderTest, EditsDuringASaveQueueOneMoreAndAnOlderFailureShowsNothing) {
  // A choice saves immediately, which occupies the queue. The two texts typed afterwards both pass
  // their pause but end up in a single further save holding the latest text, AB.
  draft->setAgentBackend(0, "codex");
  ASSERT_EQ(saves.saves.size(), 1U);
  draft->setText(0, "A", std::nullopt);
  advance(350ms);
  draft->setText(0, "AB", std::nullopt);
  advance(350ms);
  EXPECT_EQ(saves.saves.size(), 1U);  // one save at a time

  // The failure belongs to an older version and a newer save is waiting, so no error shows. The
  // next save starts as soon as this one ends, even though it failed.
  saves.saves[0]->outcome.completeError(std::make_exception_ptr(Error("unavailable", "offline")));
  EXPECT_FALSE(draft->saveError());
  ASSERT_EQ(saves.saves.size(), 2U);
  EXPECT_EQ(saves.title(1), "AB");
  saves.saves[1]->outcome.complete();
  EXPECT_FALSE(draft->isDirty());
  EXPECT_FALSE(draft->isSaving());
}

TEST_F(ProposalDraftProviderTest, AFailedSaveAllowsClosingAtOnceAndTheNextEditClearsIt) {
  draft->setWorkerModel(0, "normal");
  saves.saves[0]->outcome.completeError(std::make_exception_ptr(Error("unavailable", "offline")));
  ASSERT_TRUE(draft->saveError());
  EXPECT_TRUE(draft->isDirty());
  EXPECT_TRUE(draft->allowsDismissal());
  // Finishing returns true here although the edit is still unsaved, because the failure is already
  // known to the user and must not trap them in the editor.
  EXPECT_TRUE(runTask(draft->finishEditing()));
  EXPECT_EQ(saves.saves.size(), 1U);  // not retried by closing

  // A new edit clears the error and blocks closing again, since it is now waiting for its own
  // save.
  draft->setText(0, std::nullopt, "Later");
  EXPECT_FALSE(draft->saveError());
  EXPECT_FALSE(draft->allowsDismissal());
}

TEST_F(ProposalDraftProviderTest, FinishingWaitsForTheSavesAndFlushesTheLastKeystroke) {
  draft->setText(0, "Typed", std::nullopt);
  auto finishing = draft->finishEditing();
  ASSERT_EQ(saves.saves.size(), 1U);  // flushed without waiting for the pause
  EXPECT_EQ(saves.title(0), "Typed");
  EXPECT_FALSE(finishing.isReady());
  saves.saves[0]->outcome.complete();
  EXPECT_TRUE(runTask(std::move(finishing)));

  draft->setText(0, "Again", std::nullopt);
  auto failing = draft->finishEditing();
  // A failure that arrives while finishing is still waiting gives false, unlike one that was
  // already shown beforehand.
  saves.saves[1]->outcome.completeError(std::make_exception_ptr(Error("unavailable", "offline")));
  EXPECT_FALSE(runTask(std::move(failing)));
}

TEST_F(ProposalDraftProviderTest, TheEditedProposalRewritesOnlyWhatTheDraftOwns) {
  EXPECT_EQ(draft->agentBackend(0), "claude");
  EXPECT_EQ(draft->workerModel(0), "simple");
  EXPECT_FALSE(draft->workerModel(1));
  // The second mutation updates the project, so its title is trimmed and taken over while the
  // description is dropped.
  draft->setText(1, " Store ", " ignored ");
  const RivuPlanProposal edited = draft->editedProposal();
  const Value& ticket = *edited.mutations[0].data;
  // The draft turns needsPreview from true to false on the ticket but does not add the key to the
  // project.
  EXPECT_EQ(ticket["needsPreview"], false);
  EXPECT_EQ(ticket["workerModel"], "simple");
  EXPECT_EQ(ticket["agentBackend"], "claude");
  const Value& project = *edited.mutations[1].data;
  EXPECT_EQ(project["title"], "Store");
  EXPECT_FALSE(project.contains("description"));
  EXPECT_FALSE(project.contains("needsPreview"));
  EXPECT_EQ(project["workerModel"], "kept");
  EXPECT_EQ(edited.mutations[1].kind, RivuPlanMutationKind::updateProject);

  // Clearing the backend has to reach the save as null and not fall back to the initial "claude".
  draft->setAgentBackend(0, std::nullopt);
  EXPECT_TRUE((*saves.saves.back()->proposal.mutations[0].data)["agentBackend"].is_null());
  saves.saves.back()->outcome.complete();
}

TEST_F(ProposalDraftProviderTest, DisposingSavesAPendingEditButNotifiesNoMore) {
  int notifications = 0;
  draft->addListener([&notifications] { ++notifications; });
  draft->setText(0, "Last", std::nullopt);
  // Typing may itself notify, so the count is taken just before disposing and compared at the end.
  const int before = notifications;
  draft->dispose();
  ASSERT_EQ(saves.saves.size(), 1U);
  EXPECT_EQ(saves.title(0), "Last");
  const std::weak_ptr<ProposalDraftProviderImpl> weak = draft;
  draft.reset();
  // The running save holds its queue, not the draft: it ends without touching the draft.
  EXPECT_TRUE(weak.expired());
  saves.saves[0]->outcome.completeError(std::make_exception_ptr(Error("unavailable", "offline")));
  flushEvents();
  EXPECT_EQ(notifications, before);
  EXPECT_EQ(saves.saves.size(), 1U);
  // TearDown calls dispose() on the draft, so the pointer that was reset above has to be filled
  // again.
  draft = ProposalDraftProviderImpl::create(draftProposal(), saves.function(), clock);
}

TEST_F(ProposalDraftProviderTest, AnEditQueuedBehindARunningSaveIsSavedOnceTheDraftHasGone) {
  draft->setWorkerModel(0, "normal");
  draft->setText(0, "Last", std::nullopt);
  draft->dispose();  // queues the typed title behind the running save
  ASSERT_EQ(saves.saves.size(), 1U);
  draft.reset();
  // The draft is already destroyed, yet ending the first save starts the queued one with the typed
  // title.
  saves.saves[0]->outcome.complete();
  ASSERT_EQ(saves.saves.size(), 2U);
  EXPECT_EQ(saves.title(1), "Last");
  saves.saves[1]->outcome.complete();
  draft = ProposalDraftProviderImpl::create(draftProposal(), saves.function(), clock);
}

}  // namespace
}  // namespace trevix
