/*
 * Drives the ticket actions provider against the in-memory gateway: binding to a project, filling
 * from the cache, paging with its retries, and commands shown before the backend answers. Tests
 * arrange the fake's cards first, then make the provider and open the board. Selecting a project
 * without publishing leaves its board unloaded, which the cache and paging tests use to look at
 * the time before the backend answers. Tasks start running when called, so a test can inspect the
 * state between starting a command and finishing it with runTask.
 */
#include "tickets/actions/ticket_actions_provider_impl.h"

#include "gateway/core/rivu_failures.h"
#include "support/error_matchers.h"
#include "ticket_provider_fixture.h"
#include "tickets/board/ticket_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace board_test;
using TicketActionsProviderTest = TicketProviderTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Command = FakeTicketBoardGateway::Command;
using Section = RivuTicketBoardSection;
using namespace std::chrono_literals;

// The error comes from the gateway's proposalActions, so making the provider must ask for them at
// once and let the failure through.
TEST_F(TicketActionsProviderTest, WithoutASignedInOutboxNoProviderIsMade) {
  gateway->signedIn = false;
  EXPECT_THAT([&] { makeProvider(); },
              test::ThrowsCode("invalid_state", "Sign in to act on a proposal."));
}

TEST_F(TicketActionsProviderTest, BindingFillsTheSectionsFollowsTheJobsAndWritesTheCache) {
  gateway->board->put("p1", Section::planned, 1);
  gateway->board->put("a1", Section::active, 1);
  makeProvider();
  EXPECT_EQ(provider->state().projectId(), "");
  openBoard();
  // The active card comes before the planned one although it was put second: sections set the
  // order.
  EXPECT_THAT(providerIdsOf(provider->tickets()), ElementsAre("a1", "p1"));
  EXPECT_TRUE(provider->synchronizationFor(kProject).hasSnapshot);

  publishJobs({job("j-a1", "a1", RivuJobStatus::working), job("j-x", "x", RivuJobStatus::queued)});
  // The new list replaces the one before, so the job for "x" is gone, and the job of the other
  // project is filtered out. That leaves one job of the three seen.
  publishJobs({job("j-a1", "a1", RivuJobStatus::working), [] {
                 RivuJob other = job("j-y", "y", RivuJobStatus::queued);
                 other.projectId = kOtherProject;
                 return other;
               }()});
  EXPECT_EQ(provider->state().jobs().size(), 1u);
  ASSERT_TRUE(provider->state().activeJob());
  EXPECT_EQ(provider->state().activeJob()->id, "j-a1");
  EXPECT_TRUE(provider->hasActiveWorkFor(kProject));
  publishJobs({});
  EXPECT_FALSE(provider->state().activeJob());

  awaitCacheWrites();
  const auto cached = gateway->cachedBoards.find(std::string(kAccount) + "/" + kProject);
  ASSERT_NE(cached, gateway->cachedBoards.end());
  // Decoding what was written shows that the cache can be read back, not merely that something was
  // saved.
  const TicketCollectionState restored = TicketCache::decode(cached->second, kProject);
  EXPECT_THAT(providerIdsOf(restored.tickets()), ElementsAre("a1", "p1"));
  EXPECT_EQ(cached->second["ticketBoardHasSnapshot"], true);
}

// The cache holds only c1 and the backend only p1, so the ids show which of the two the board came
// from at each step.
TEST_F(TicketActionsProviderTest, ABoardOpensFromTheCacheBeforeTheBackendAnswers) {
  const TicketCollectionState cachedState(kProject, {}, {ticket("c1", RivuTicketStatus::planned)},
                                          {}, {}, std::nullopt, std::nullopt);
  gateway->cachedBoards[std::string(kAccount) + "/" + kProject] =
      TicketCache::encode(cachedState, true);
  gateway->board->put("p1", Section::planned, 1);
  makeProvider();
  select(kProject);
  EXPECT_THAT(providerIdsOf(provider->tickets()), ElementsAre("c1"));
  EXPECT_TRUE(provider->synchronizationFor(kProject).hasSnapshot);

  gateway->board->publish();  // the backend's board replaces the cached one
  EXPECT_THAT(providerIdsOf(provider->tickets()), ElementsAre("p1"));
}

TEST_F(TicketActionsProviderTest, ACachedBoardThatDoesNotDecodeIsDroppedForTheEmptyBoard) {
  // A text where a list belongs makes decoding fail. The selection must survive that: the failure
  // is logged and the backend's board still arrives.
  gateway->cachedBoards[std::string(kAccount) + "/" + kProject] = Value{{"tickets", "not a list"}};
  gateway->board->put("p1", Section::planned, 1);
  makeProvider();
  select(kProject);
  EXPECT_THAT(provider->tickets(), IsEmpty());
  EXPECT_THAT(sink->lines(), ::testing::Contains(HasSubstr("Ticket cache failed: ")));
  gateway->board->publish();
  EXPECT_THAT(providerIdsOf(provider->tickets()), ElementsAre("p1"));

  // The start-up fill is mended the same way.
  provider->hydrateCache(Value{{"tickets", 7}}, kOtherProject);
  EXPECT_THAT(provider->collectionFor(kOtherProject).tickets(), IsEmpty());
}

// The fill may supply a project that has no board yet, but must not put older tickets over one the
// backend has already delivered.
TEST_F(TicketActionsProviderTest, TheStartUpFillLeavesALiveBoardAlone) {
  gateway->board->put("p1", Section::planned, 1);
  makeProvider();
  openBoard();
  const TicketCollectionState cachedState(kProject, {}, {ticket("c1", RivuTicketStatus::planned)},
                                          {}, {}, std::nullopt, std::nullopt);
  provider->hydrateCache(TicketCache::encode(cachedState, true), kProject);
  EXPECT_THAT(providerIdsOf(provider->tickets()), ElementsAre("p1"));

  const TicketCollectionState otherState(kOtherProject, {}, {otherProjectTicket("o1")}, {}, {},
                                         std::nullopt, std::nullopt);
  provider->hydrateCache(TicketCache::encode(otherState, true), kOtherProject);
  EXPECT_THAT(providerIdsOf(provider->collectionFor(kOtherProject).tickets()), ElementsAre("o1"));
}

TEST_F(TicketActionsProviderTest, RebindingShowsTheLastStateAndSilencesTheOldBinding) {
  gateway->board->put("p1", Section::planned, 1);
  makeProvider();
  openBoard();
  select(kOtherProject);
  EXPECT_EQ(provider->state().projectId(), kOtherProject);
  // The first binding's jobs subscription is gone.
  EXPECT_FALSE(gateway->jobsOf(kProject).hasListener());
  // Nothing is published after coming back, so p1 can only come from state that was kept.
  select(kProject);
  EXPECT_THAT(providerIdsOf(provider->tickets()), ElementsAre("p1"));

  // An empty project id unbinds: the synchronizer goes and the state names no project.
  select("");
  EXPECT_FALSE(provider->synchronizer());
  EXPECT_EQ(provider->state().projectId(), "");
}

TEST_F(TicketActionsProviderTest, PagingReadsTheNextPageAndIsRefusedWhereItCannotRun) {
  // Five more than the fake's page of 20, so the section needs exactly two pages.
  for (int i = 1; i <= 25; ++i) gateway->board->put("p" + std::to_string(i), Section::planned, i);
  makeProvider();
  // Not yet loaded: nothing is read.
  select(kProject);
  test::runTask(provider->loadMoreSection(kProject, Section::planned));
  EXPECT_THAT(gateway->board->pageReads, IsEmpty());

  gateway->board->publish();
  ASSERT_EQ(provider->tickets().size(), 20u);
  // Another project than the selected one: nothing is read.
  const std::size_t reads = gateway->board->pageReads.size();
  test::runTask(provider->loadMoreSection(kOtherProject, Section::planned));
  EXPECT_EQ(gateway->board->pageReads.size(), reads);

  test::runTask(provider->loadMoreSection(kProject, Section::planned));
  EXPECT_EQ(provider->tickets().size(), 25u);
  EXPECT_FALSE(provider->windowsFor(kProject)->sectionState(Section::planned).canLoadMore);
  // Exhausted: nothing more is read.
  test::runTask(provider->loadMoreSection(kProject, Section::planned));
  // One read since the count was taken, the page of five; the refused calls finish normally
  // without adding any.
  EXPECT_EQ(gateway->board->pageReads.size(), reads + 1);
}

TEST_F(TicketActionsProviderTest, FailedPageReadsAreRetriedOnlyWhenRecoverable) {
  struct Case {
    const char* name;
    std::function<void(FakeBoardProjection&)> arrange;
    const char* message;
    // Whether the failure goes away by itself once the clock has moved on.
    bool retried;
  };
  const std::vector<Case> cases = {
      {"unavailable",
       [](auto& b) { b.pageErrors.push_back(providerBackendFailure("unavailable")); },
       "unavailable", true},
      {"permission denied",
       [](auto& b) { b.pageErrors.push_back(providerBackendFailure("permission-denied")); },
       "permission-denied", false},
      {"a section that does not advance", [](auto& b) { b.stallSection = Section::planned; },
       "The ticket section did not advance.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway = std::make_shared<FakeTicketBoardGateway>();
    for (int i = 1; i <= 25; ++i) {
      gateway->board->put("p" + std::to_string(i), Section::planned, i);
    }
    makeProvider();
    select("");
    openBoard();
    gateway->board->erroringSection = Section::planned;
    // Arranged after the board has opened, so the trouble meets the next page and not the reads
    // that filled the board.
    c.arrange(*gateway->board);
    // The first attempt has already failed when this returns, so the error can be checked before
    // any retry.
    auto loading = provider->loadMoreSection(kProject, Section::planned);
    const TicketBoardSectionState failed =
        provider->windowsFor(kProject)->sectionState(Section::planned);
    ASSERT_TRUE(failed.pageError);
    EXPECT_THAT(RivuFailures::describe(failed.pageError), HasSubstr(c.message));
    // With the stall lifted, and the single queued error used up in the other cases, a further
    // read would succeed. The count of 20 below therefore proves that no retry was made.
    gateway->board->stallSection.reset();
    // Lets the wait before a retry pass on the test's clock, without spending real time.
    clock.advance(1s);
    test::runTask(std::move(loading));
    // The first 20 tickets, plus the last 5 only where the page was read again.
    EXPECT_EQ(provider->tickets().size(), c.retried ? 25u : 20u);
    EXPECT_EQ(!provider->windowsFor(kProject)->sectionState(Section::planned).pageError, c.retried);
    // The next case makes a new gateway and provider, so this one is shut down first.
    provider->dispose();
  }
}

TEST_F(TicketActionsProviderTest, ResumingTheLoadingRetriesAFailedSynchronization) {
  gateway->board->put("a1", Section::active, 1);
  // Consumed by the first read of the active section, the fake's default for errors. It is not a
  // recoverable failure, so it stays until loading is resumed.
  gateway->board->pageErrors.push_back(providerBackendFailure("permission-denied"));
  makeProvider();
  openBoard();
  ASSERT_TRUE(provider->synchronizationFor(kProject).failure);
  // Planted directly in the window, so that one call has to clear both a failed synchronization
  // and a failed page.
  provider->windowsFor(kProject)->windowFor(Section::planned).pageError =
      providerBackendFailure("unavailable");

  test::runTask(provider->resumeLoading());
  EXPECT_FALSE(provider->synchronizationFor(kProject).failure);
  EXPECT_FALSE(provider->windowsFor(kProject)->sectionState(Section::planned).pageError);
  EXPECT_THAT(providerIdsOf(provider->tickets()), ElementsAre("a1"));
}

TEST_F(TicketActionsProviderTest, APageOvertakenByBoardEventsIsReadAgain) {
  for (int i = 1; i <= 25; ++i) gateway->board->put("p" + std::to_string(i), Section::planned, i);
  makeProvider();
  openBoard();
  // Set once the board is open, so it catches the page read and not the opening reads.
  gateway->board->pageGate.emplace();
  auto loading = provider->loadMoreSection(kProject, Section::planned);
  gateway->board->put("a1", Section::active, 1);
  gateway->board->publish();  // applied while the page is out
  // Copied before the reset: the copy still releases the waiting read, while the repeated read
  // finds no gate.
  const Completer<void> gate = *gateway->board->pageGate;
  gateway->board->pageGate.reset();
  gate.complete();
  test::runTask(std::move(loading));
  ASSERT_GE(gateway->board->pageReads.size(), 2u);
  // The last two reads start from the same order, which shows that the overtaken page was read
  // again and not skipped.
  EXPECT_EQ(gateway->board->pageReads.back().after,
            gateway->board->pageReads.at(gateway->board->pageReads.size() - 2).after);
  // The 25 planned tickets and a1, so neither the event nor the page was lost.
  EXPECT_EQ(provider->tickets().size(), 26u);
}

TEST_F(TicketActionsProviderTest, ATicketDeletedHereStaysHiddenWhileTheWindowsStillHoldIt) {
  gateway->board->put("p1", Section::planned, 1);
  gateway->board->put("p2", Section::planned, 2);
  makeProvider();
  openBoard();
  // The fake records the deletion but keeps the card, so p1 goes on being part of the backend's
  // board.
  test::runTask(provider->deleteTicket(*provider->ticketById("p1")));
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"delete", "p1"}));
  gateway->board->put("p2", Section::planned, 3);  // any change reconciles the windows again
  gateway->board->publish();
  // Guards the check below: p1 must still be in the windows, or its absence from the tickets would
  // prove nothing about hiding.
  ASSERT_TRUE(provider->windowsFor(kProject)->entryFor("p1"));
  EXPECT_THAT(providerIdsOf(provider->tickets()), ElementsAre("p2"));
}

TEST_F(TicketActionsProviderTest, PredictionsOfAnotherProjectAreCachedWithoutNotifying) {
  gateway->board->put("p1", Section::planned, 1);
  makeProvider();
  openBoard();
  const TicketCollectionState otherState(kOtherProject, {}, {otherProjectTicket("o1")}, {}, {},
                                         std::nullopt, std::nullopt);
  provider->hydrateCache(TicketCache::encode(otherState, true), kOtherProject);
  // Taken after the fill, so only notifications caused by starting the ticket would show.
  const int before = notifications;
  gateway->holdCommands("start");
  auto starting = provider->startPlannedTicket(*provider->ticketById("o1"), {});
  EXPECT_EQ(notifications, before);
  // The command is still held, so this status is the provider's prediction and not an answer from
  // the backend.
  EXPECT_EQ(providerTestTicket(provider->collectionFor(kOtherProject), "o1")->status,
            RivuTicketStatus::working);
  // The prediction is cached while the command is still out.
  awaitCacheWrites();
  EXPECT_TRUE(gateway->cachedBoards.contains(std::string(kAccount) + "/" + kOtherProject));
  // Must come before runTask, which would otherwise wait for a held command until its time limit.
  gateway->releaseCommands("start");
  test::runTask(std::move(starting));
}

}  // namespace
}  // namespace trevix
