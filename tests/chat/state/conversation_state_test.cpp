/*
 * Pins down how a ConversationState orders its feed and how copyWith derives a new state from an
 * existing one. The merged feed is the base: messages and plan proposals are read out of it, and
 * lists of them handed to copyWith are written back into it, reusing the entry that has the same
 * id. The remaining tests cover fields that are kept, cleared or replaced, the choice of the
 * project's active job, and the lookup of the current ticket.
 */
#include "chat/state/conversation_state.h"

#include "chat/conversation/chat_selection.h"
#include "chat_test_entries.h"
#include "shell/adapters/chat_context_adapter.h"
#include "support/chat_context_fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::chatEntryIds;
using test::chatFeedEntry;
using test::chatLocalEntry;
using ::testing::ElementsAre;

// The ticket fake is shared with the context, so a test can fill its jobs after the context has
// been built. It must be declared before the context, whose initializer copies the pointer. The
// other parts of the adapter are left unset because these tests use only the account and the
// tickets.
class ConversationStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::ChatTestTickets> tickets = std::make_shared<test::ChatTestTickets>();
  std::shared_ptr<ChatContext> context = std::make_shared<ChatContextAdapter>(
      ChatContextAdapter::Parts{.accountId = "account-1", .tickets = tickets});

  // Selects p1 together with its project conversation. The entries pass through the constructor,
  // so what a test reads back is the ordered feed without duplicates and not the list it passed
  // in.
  ConversationState stateWith(std::vector<RivuConversationFeedEntry> entries) const {
    return ConversationState(context, {.selectedProjectId = "p1",
                                       .selectedConversationId = "project-p1",
                                       .feedEntries = std::move(entries)});
  }
};

// Before anything is loaded the state must already claim that more messages exist and that it is
// synchronizing, while no conversation and no error are set.
TEST_F(ConversationStateTest, ANewStateStartsEmptyConnectingAndSynchronizing) {
  const ConversationState state(context);
  EXPECT_EQ(state.selectedProjectId(), "");
  EXPECT_EQ(state.selectedConversationId(), "");
  EXPECT_TRUE(state.feedEntries().empty());
  EXPECT_TRUE(state.hasMoreMessages());
  EXPECT_FALSE(state.isLoadingOlderMessages());
  EXPECT_TRUE(state.isSynchronizing());
  EXPECT_EQ(state.syncStatus(), SyncStatus::connecting);
  EXPECT_FALSE(state.selectedConversation());
  EXPECT_FALSE(state.conversationLoadError());
}

// The two formats use different separators: a single hyphen after project, but double colons
// between the three parts of a ticket conversation. Other tests spell these ids out, so a change
// of format affects them too.
TEST(ConversationIdentifiersTest, ProjectAndTicketConversationsHaveTheirFormats) {
  EXPECT_EQ(projectConversationIdFor("p1"), "project-p1");
  EXPECT_EQ(ticketConversationIdFor("p1", "t9"), "ticket::p1::t9");
}

struct DisplayOrderCase {
  // Becomes the suffix of the generated test name, so it must be unique in the suite and contain
  // only characters that GoogleTest accepts there.
  const char* name;
  // Given in the wrong order on purpose in each case, so returning the input unchanged would fail.
  std::vector<RivuConversationFeedEntry> entries;
  std::vector<std::string> expected;
};

class DisplayOrderTest : public ::testing::TestWithParam<DisplayOrderCase> {};

// Calls the static ordering function directly, so no context or selection is involved. Only the
// ids are compared; the content of a kept duplicate has a test of its own.
TEST_P(DisplayOrderTest, OrdersTheFeed) {
  EXPECT_EQ(chatEntryIds(ConversationState::orderedFeedEntries(GetParam().entries)),
            GetParam().expected);
}

// Sort keys beat time: act from 09:00 with s2 stays below old from 10:00 with s1. Equal keys fall
// back to the id, so the s2 rows come out as a, b. A local row is placed by creation time,
// 10:00:05 falling between 10:00:00 and 10:00:10, but it stays above activity rows and above a
// reply that names it, even when their times are earlier. Among duplicates the later entry also
// supplies the key: a moves from s1 to s3 and so lands after b with s2.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayOrderTest,
    ::testing::Values(DisplayOrderCase{"OrderedRowsBySortKeyThenId",
                                       {chatFeedEntry("b", "s2", "2026-01-01T10:00:00Z"),
                                        chatFeedEntry("c", "s1", "2026-01-01T10:00:00Z"),
                                        chatFeedEntry("a", "s2", "2026-01-01T10:00:00Z")},
                                       {"c", "a", "b"}},
                      DisplayOrderCase{"LocalRowBetweenOlderAndNewerRows",
                                       {chatFeedEntry("new", "s2", "2026-01-01T10:00:10Z"),
                                        chatLocalEntry("local", "2026-01-01T10:00:05Z"),
                                        chatFeedEntry("old", "s1", "2026-01-01T10:00:00Z")},
                                       {"old", "local", "new"}},
                      DisplayOrderCase{
                          "LocalRowAboveAnOlderActivityRow",
                          {chatFeedEntry("old", "s1", "2026-01-01T10:00:00Z"),
                           chatFeedEntry("act", "s2", "2026-01-01T09:00:00Z", "activity"),
                           chatLocalEntry("local", "2026-01-01T10:00:05Z")},
                          {"old", "local", "act"}},
                      DisplayOrderCase{"AnOrderedReplyStaysBelowItsLocalRow",
                                       {chatFeedEntry("reply", "s1", "2026-01-01T09:00:00Z",
                                                      "message", {{"inReplyToMessageId", "local"}}),
                                        chatLocalEntry("local", "2026-01-01T10:00:05Z")},
                                       {"local", "reply"}},
                      DisplayOrderCase{"LocalRowsByCreationThenId",
                                       {chatLocalEntry("l2", "2026-01-01T10:00:05Z"),
                                        chatLocalEntry("l3", "2026-01-01T10:00:01Z"),
                                        chatLocalEntry("l1", "2026-01-01T10:00:05Z")},
                                       {"l3", "l1", "l2"}},
                      DisplayOrderCase{"DuplicatesAndEmptyIdsAreDropped",
                                       {chatFeedEntry("a", "s1", "2026-01-01T10:00:00Z"),
                                        chatFeedEntry("", "s0", "2026-01-01T10:00:00Z"),
                                        chatFeedEntry("a", "s3", "2026-01-01T10:00:00Z"),
                                        chatFeedEntry("b", "s2", "2026-01-01T10:00:00Z")},
                                       {"b", "a"}}),
    [](const auto& info) { return info.param.name; });

// Both entries share the id and the sort key, so nothing but their position in the list decides
// which body survives.
TEST_F(ConversationStateTest, ADuplicateKeepsTheLaterContent) {
  const auto state = stateWith(
      {chatFeedEntry("a", "s1", "2026-01-01T10:00:00Z"),
       chatFeedEntry("a", "s1", "2026-01-01T10:00:00Z", "message", {{"body", "edited"}})});
  ASSERT_EQ(state.feedEntries().size(), 1U);
  EXPECT_EQ(state.feedEntries()[0].body, "edited");
}

// The copy receives a feed and a proposal list at once. The feed is taken as complete: the
// proposal adds no row, and the old entry a is gone as well.
TEST_F(ConversationStateTest, AGivenFeedWinsOverProposals) {
  const auto state = stateWith({chatFeedEntry("a", "s1", "2026-01-01T10:00:00Z")});
  const RivuPlanProposal proposal{
      .id = "plan-1", .conversationId = "project-p1", .createdAtIso8601 = "2026-01-01T10:00:00Z"};
  const auto next =
      state.copyWith({.feedEntries = std::vector{chatFeedEntry("b", "s1", "2026-01-01T10:00:00Z")},
                      .planProposals = std::vector{proposal}});
  EXPECT_THAT(chatEntryIds(next.feedEntries()), ElementsAre("b"));
}

TEST_F(ConversationStateTest, AMessageListReplacesOnlyTheMessages) {
  const auto state =
      stateWith({chatFeedEntry("m1", "s1", "2026-01-01T10:00:00Z"),
                 chatFeedEntry("m2", "s2", "2026-01-01T10:00:01Z"),
                 chatFeedEntry("act", "s3", "2026-01-01T10:00:02Z", "activity"),
                 chatFeedEntry("it", "s4", "2026-01-01T10:00:03Z", "iteration"),
                 chatFeedEntry("pr", "s5", "2026-01-01T10:00:04Z", "proposal",
                               {{"presentation", {{"id", "pr"}, {"conversationId", "x"}}}})});
  // Copied from the state so that it keeps the id m1. That id is what leads the changed message
  // back to its existing entry.
  RivuMessage kept = state.messages()[0];
  kept.body = "changed";
  kept.dispatchState.reset();
  const RivuMessage added{.id = "m3",
                          .author = RivuMessageAuthor::user,
                          .body = "new",
                          .createdAtIso8601 = "2026-01-01T10:00:09Z"};
  // The list is the full set of messages: m1 is updated, m3 is added, and m2 disappears because it
  // is not in the list. Activity, iteration and proposal entries are not messages and so stay
  // untouched.
  const auto next = state.copyWith({.messages = std::vector{kept, added}});

  // The new local row is placed above the first activity row.
  EXPECT_THAT(chatEntryIds(next.feedEntries()), ElementsAre("m1", "m3", "act", "it", "pr"));
  EXPECT_EQ(next.feedEntries()[0].body, "changed");
  // An updated message keeps the sort key of its entry, so editing the body does not move the row.
  EXPECT_EQ(next.feedEntries()[0].sortKey, "s1");
  // The key is built from a prefix, the creation time and the id. Compared as text it comes after
  // s1 to s5 and would put m3 at the very end, so the position above act comes from the rule for
  // local rows and not from this key.
  EXPECT_EQ(next.feedEntries()[1].sortKey, "z-pending:2026-01-01T10:00:09Z:m3");
  EXPECT_THAT(next.messages(), ::testing::SizeIs(2));
  EXPECT_EQ(next.messages()[0].conversationId, "project-p1");
}

TEST_F(ConversationStateTest, AReAddedProposalKeepsItsEntrysSortKey) {
  // The entry id, entry-1, and the proposal id inside its presentation, plan-1, differ on purpose.
  // The conversation id x in the presentation must not win over the real one, project-p1.
  const auto state = stateWith({chatFeedEntry(
      "entry-1", "s7", "2026-01-01T10:00:00Z", "proposal",
      {{"presentation", {{"id", "plan-1"}, {"conversationId", "x"}, {"summary", "Old"}}}})});
  ASSERT_EQ(state.planProposals().size(), 1U);
  EXPECT_EQ(state.planProposals()[0].id, "plan-1");
  EXPECT_EQ(state.planProposals()[0].conversationId, "project-p1");

  RivuPlanProposal proposal = state.planProposals()[0];
  proposal.summary = "New";
  const RivuPlanProposal fresh{
      .id = "plan-2", .conversationId = "project-p1", .createdAtIso8601 = "2026-01-01T11:00:00Z"};
  // plan-1 is matched by its proposal id and finds entry-1, which keeps its own id and the key s7.
  // plan-2 has no entry yet and gets a pending key made from its creation time and id.
  const auto next = state.copyWith({.planProposals = std::vector{proposal, fresh}});

  ASSERT_EQ(next.feedEntries().size(), 2U);
  EXPECT_EQ(next.feedEntries()[0].id, "entry-1");
  EXPECT_EQ(next.feedEntries()[0].sortKey, "s7");
  // The body of a proposal row follows the proposal's summary, so an edited summary has to reach
  // the feed as well as the proposal list.
  EXPECT_EQ(next.feedEntries()[0].body, "New");
  EXPECT_EQ(next.feedEntries()[0].author, RivuMessageAuthor::planner);
  EXPECT_EQ(next.feedEntries()[1].sortKey, "z-pending:2026-01-01T11:00:00Z:plan-2");
  EXPECT_EQ(next.planProposals()[0].summary, "New");
}

TEST_F(ConversationStateTest, CopyWithKeepsClearsAndReplacesFields) {
  const auto state =
      ConversationState(context, {.selectedProjectId = "p1",
                                  .selectedConversationId = "project-p1",
                                  .selectedConversation = RivuConversation{.id = "project-p1"},
                                  .conversationLoadError = "Could not load.",
                                  .planProposalActionErrorProposalId = "plan-1",
                                  .planProposalActionError = PlanProposalActionError::failed});

  // Changes one unrelated flag. Each field left out of the call must carry over, including the
  // context, which is the same shared object and not a new one.
  const auto kept = state.copyWith({.isSynchronizing = false});
  EXPECT_EQ(kept.selectedProjectId(), "p1");
  EXPECT_EQ(kept.context(), context);
  EXPECT_TRUE(kept.selectedConversation());
  EXPECT_EQ(kept.conversationLoadError(), "Could not load.");
  EXPECT_EQ(kept.planProposalActionErrorProposalId(), "plan-1");
  EXPECT_FALSE(kept.isSynchronizing());

  // Passes new values and their clear flags together, and the flag wins. Clearing the proposal
  // action error also drops the proposal id that belongs to it, even though plan-2 is given in the
  // same call.
  const auto cleared = state.copyWith({.selectedConversation = RivuConversation{.id = "other"},
                                       .clearSelectedConversation = true,
                                       .conversationLoadError = "Other.",
                                       .clearConversationLoadError = true,
                                       .planProposalActionErrorProposalId = "plan-2",
                                       .clearPlanProposalActionError = true});
  EXPECT_FALSE(cleared.selectedConversation());
  EXPECT_FALSE(cleared.conversationLoadError());
  EXPECT_FALSE(cleared.planProposalActionError());
  EXPECT_FALSE(cleared.planProposalActionErrorProposalId());

  // Replacing only the error leaves its proposal id at plan-1, because a field that is not named
  // is kept. A caller that reports an error for another proposal has to pass both.
  const auto replaced =
      state.copyWith({.selectedConversationId = "ticket::p1::t1",
                      .planProposalActionError = PlanProposalActionError::unavailable,
                      .syncStatus = SyncStatus::offline});
  EXPECT_EQ(replaced.selectedConversationId(), "ticket::p1::t1");
  EXPECT_EQ(replaced.planProposalActionError(), PlanProposalActionError::unavailable);
  EXPECT_EQ(replaced.planProposalActionErrorProposalId(), "plan-1");
  EXPECT_EQ(replaced.syncStatus(), SyncStatus::offline);
}

TEST_F(ConversationStateTest, AControlProjectionOutlivesCopiesAndStaysInItsProject) {
  // The fake returns this whole list whatever project is asked for, so the single job expected for
  // p1 shows that the p2 job is filtered out above the fake.
  tickets->jobs = {RivuJob{.id = "job-1", .projectId = "p1"},
                   RivuJob{.id = "job-other", .projectId = "p2"}};
  const auto state = stateWith({});
  EXPECT_EQ(state.selectedProjectActiveJob()->id, "job-1");
  EXPECT_EQ(state.selectedProjectJobs().size(), 1U);

  // The first copy sets the control projection and the second changes something else. The
  // projection must survive the second copy and take precedence over job-1 from the ticket list.
  const auto projected =
      state.copyWith({.activeJob = RivuJob{.id = "job-1-paused", .projectId = "p1"}})
          .copyWith({.isSynchronizing = false});
  EXPECT_EQ(projected.controlProjection()->id, "job-1-paused");
  EXPECT_EQ(projected.selectedProjectActiveJob()->id, "job-1-paused");

  // A projection for p2 must not show up in p1, so the active job falls back to job-1 from the
  // list.
  const auto foreign = state.copyWith({.activeJob = RivuJob{.id = "job-x", .projectId = "p2"}});
  EXPECT_EQ(foreign.selectedProjectActiveJob()->id, "job-1");
}

// The lookup goes by id: t1 is found in the list and its newer title is used, while t2 is not
// there and the given ticket is returned as it is. Without a selected ticket the result is empty
// even though the list has one.
TEST(ChatSelectionTest, PrefersTheListsCopyOfTheTicket) {
  const RivuTicket stale{.id = "t1", .title = "Old"};
  const std::vector<RivuTicket> list{RivuTicket{.id = "t1", .title = "New"}};
  EXPECT_EQ(ChatSelection::currentTicket(stale, list)->title, "New");
  EXPECT_EQ(ChatSelection::currentTicket(RivuTicket{.id = "t2", .title = "Own"}, list)->title,
            "Own");
  EXPECT_FALSE(ChatSelection::currentTicket(std::nullopt, list));
}

}  // namespace
}  // namespace trevix
