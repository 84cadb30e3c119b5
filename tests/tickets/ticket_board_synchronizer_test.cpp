/*
 * Drives a synchronizer that keeps the section windows in step with a stream of sequenced board
 * events. A test changes the fake projection with put or putSilently, and publish then delivers a
 * batch. The synchronizer answers with page reads, which rebuild whole section ranges, or with
 * entry reads, which fetch single tickets; pageReads and entryReads show which path was taken.
 * Retries hang on the manual clock, so they run when a test advances it. Errors and gates must be
 * set on the projection before the read they are meant for.
 */
#include "tickets/board/ticket_board_synchronizer.h"

#include "base/log.h"
#include "fake_board_projection.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Section = RivuTicketBoardSection;
using namespace std::chrono_literals;

// Sorted, so that the expectations depend on which cards a window holds and not on their order.
std::vector<std::string> syncIdsOf(const TicketBoardSectionWindow& window) {
  std::vector<std::string> ids;
  for (const auto& entry : window.entries) ids.push_back(entry.ticket.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::exception_ptr backendFailure(const std::string& code) {
  return std::make_exception_ptr(RivuFoundationException(code, "load-ticket-board-page", code));
}

class TicketBoardSynchronizerTest : public ::testing::Test {
 protected:
  // Takes the projection and windows that the fixture holds at the time of the call, so a test
  // that wants fresh ones must replace them first. Changes put on the projection beforehand are
  // part of the first rebuild.
  void startSynchronizer() {
    synchronizer = TicketBoardSynchronizer::create({.projection = projection,
                                                    .windows = windows,
                                                    .isCurrent = [this] { return bound; },
                                                    .onChanged = [this] { ++changes; },
                                                    .clock = &clock,
                                                    .log = &log});
    synchronizer->start();
  }
  const TicketBoardSectionWindow& planned() const { return windows->windowFor(Section::planned); }

  ManualClock clock;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink};
  std::shared_ptr<FakeBoardProjection> projection = std::make_shared<FakeBoardProjection>();
  std::shared_ptr<TicketBoardWindows> windows = std::make_shared<TicketBoardWindows>(kProject);
  bool bound = true;
  int changes = 0;
  // Declared last and so released first: the options carry raw pointers to the clock and the log
  // as well as callbacks into the fixture.
  std::shared_ptr<TicketBoardSynchronizer> synchronizer;
};

TEST_F(TicketBoardSynchronizerTest, AFreshStartRebuildsEverySectionThenFollowsEventsOneByOne) {
  startSynchronizer();
  EXPECT_EQ(projection->observedProject, kProject);
  projection->publish();  // sequence 0: nothing logged yet
  // The first batch costs one page read per section, even on an empty board. After that
  // lastSequence is 0, a value, which differs from having no sequence yet.
  EXPECT_EQ(projection->pageReads.size(), TicketBoardWindows::kSections.size());
  EXPECT_TRUE(windows->hasSnapshot());
  EXPECT_FALSE(windows->synchronization().isSynchronizing);
  EXPECT_EQ(synchronizer->lastSequence(), 0);

  projection->put("p1", Section::planned, 1);
  projection->put("a1", Section::active, 1);
  projection->publish();
  // Two events in one batch lead to a single read that asks for both tickets, and no page is read
  // again.
  EXPECT_THAT(projection->entryReads, ElementsAre(ElementsAre("p1", "a1")));
  EXPECT_EQ(projection->pageReads.size(), TicketBoardWindows::kSections.size());
  EXPECT_THAT(syncIdsOf(planned()), ElementsAre("p1"));
  EXPECT_THAT(syncIdsOf(windows->windowFor(Section::active)), ElementsAre("a1"));

  // The same batch again applies nothing new but still drains.
  const int before = changes;
  projection->publish();
  EXPECT_GT(changes, before);
  EXPECT_EQ(projection->entryReads.size(), 1u);
}

TEST_F(TicketBoardSynchronizerTest, AGapInTheSequencesRebuildsTheRangesInsteadOfApplyingEvents) {
  projection->put("p1", Section::planned, 1);
  startSynchronizer();
  projection->publish();
  const std::size_t pagesRead = projection->pageReads.size();

  // The synchronizer stands at sequence 1 and the batch brings 3, not 2. Applying that event alone
  // would lose p2 for good, so the ranges are read again, and this is how p2 appears although no
  // event named it.
  projection->putSilently("p2", Section::planned, 2);  // sequence 2 is lost
  projection->put("p3", Section::planned, 3);
  projection->publish();
  EXPECT_THAT(projection->entryReads, IsEmpty());
  EXPECT_GT(projection->pageReads.size(), pagesRead);
  EXPECT_EQ(synchronizer->lastSequence(), 3);
  EXPECT_FALSE(synchronizer->needsReconcile());
  EXPECT_THAT(syncIdsOf(planned()), ElementsAre("p1", "p2", "p3"));
}

TEST_F(TicketBoardSynchronizerTest, ARemovalOlderThanTheHeldCardLeavesItAndDropsItsRefetch) {
  for (const char* id : {"x1", "x2", "x3", "t"}) projection->put(id, Section::planned, 1);
  startSynchronizer();
  projection->publish();
  // A refetch already saw the card at sequence 7.
  windows->retain({.ticket = ticket("t", RivuTicketStatus::planned),
                   .boardOrder = FakeBoardProjection::orderFor(Section::planned, 9),
                   .boardSequence = 7});
  // The four cards took sequences 1 to 4, so 5 and 6 follow without a gap. Event 5 calls for a
  // read of t and event 6 removes it, but the held card is at 7 and stays. The removal still
  // cancels the read.
  RivuTicketBoardEvents batch;
  batch.events = {{.sequence = 5, .ticketId = "t", .removed = false, .boardOrder = "3#0009"},
                  {.sequence = 6, .ticketId = "t", .removed = true, .boardOrder = ""}};
  projection->publish(batch);
  ASSERT_TRUE(windows->entryFor("t"));
  EXPECT_EQ(windows->entryFor("t")->boardSequence, 7);
  EXPECT_THAT(synchronizer->pendingTicketIds(), IsEmpty());
  EXPECT_THAT(projection->entryReads, IsEmpty());
}

TEST_F(TicketBoardSynchronizerTest, OnlyChangesInsideTheLoadedPartOfASectionAreReadAgain) {
  for (int i = 1; i <= 25; ++i) projection->put("p" + std::to_string(i), Section::planned, i);
  startSynchronizer();
  projection->publish();
  ASSERT_EQ(planned().entries.size(), 20u);
  ASSERT_FALSE(planned().exhausted);

  // The window holds 20 of the 25 cards and its cursor stands at the twentieth. A change at place
  // 23 lies beyond it and will come with a later page, so p5 alone is read.
  projection->put("p23", Section::planned, 23);  // past the cursor
  projection->put("p5", Section::planned, 5);
  projection->publish();
  EXPECT_THAT(projection->entryReads, ElementsAre(ElementsAre("p5")));
  EXPECT_FALSE(windows->entryFor("p23"));
}

TEST_F(TicketBoardSynchronizerTest, ACardThatNoLongerExistsLeavesEveryWindow) {
  projection->put("p1", Section::planned, 1);
  startSynchronizer();
  projection->publish();
  projection->put("p1", Section::planned, 2);
  // The event for p1 is already waiting, but the card is gone when it is read. The missing result,
  // not a removal event, must clear the card.
  projection->removeSilently("p1");
  projection->publish();
  EXPECT_THAT(projection->entryReads, ElementsAre(ElementsAre("p1")));
  EXPECT_FALSE(windows->entryFor("p1"));
}

TEST_F(TicketBoardSynchronizerTest, ABatchFromTheLocalCacheWaitsForTheServerAndStopsPaging) {
  projection->put("p1", Section::planned, 1);
  projection->pageErrors.push_back(backendFailure("unavailable"));
  startSynchronizer();
  projection->publish();
  ASSERT_TRUE(synchronizer->failure());
  ASSERT_TRUE(synchronizer->isRetryScheduled());
  TicketBoardSectionWindow& window = windows->windowFor(Section::queued);
  // Stands in for a page load under way, so that the test can see the cached batch end it and drop
  // its token.
  window.loading = true;
  window.loadToken = std::make_shared<const TicketBoardLoadToken>();
  const std::size_t pagesRead = projection->pageReads.size();

  projection->publish(/*fromCache=*/true);
  EXPECT_TRUE(windows->awaitingConnection);
  EXPECT_FALSE(synchronizer->isRetryScheduled());
  EXPECT_FALSE(window.loading);
  EXPECT_FALSE(window.loadToken);
  // Long enough for the pending retry to have run, had the cached batch not cancelled it.
  clock.advance(30s);
  EXPECT_EQ(projection->pageReads.size(), pagesRead);
  EXPECT_FALSE(windows->sectionState(Section::queued).canLoadMore);

  // The server's batch retries at once.
  projection->publish();
  EXPECT_FALSE(windows->awaitingConnection);
  EXPECT_FALSE(synchronizer->failure());
  EXPECT_THAT(syncIdsOf(planned()), ElementsAre("p1"));
}

TEST_F(TicketBoardSynchronizerTest, OnlyRecoverableFailuresAreRetriedByThemselves) {
  struct Case {
    const char* name;
    std::function<void(FakeBoardProjection&)> arrange;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"unavailable", [](auto& p) { p.pageErrors.push_back(backendFailure("unavailable")); }, true},
      {"timed out", [](auto& p) { p.pageErrors.push_back(backendFailure("deadline-exceeded")); },
       true},
      {"permission denied",
       [](auto& p) { p.pageErrors.push_back(backendFailure("permission-denied")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    projection = std::make_shared<FakeBoardProjection>();
    windows = std::make_shared<TicketBoardWindows>(kProject);
    projection->put("p1", Section::planned, 1);
    c.arrange(*projection);
    startSynchronizer();
    projection->publish();
    ASSERT_TRUE(windows->failure);
    // The first automatic retry comes after one second. The queued error was used up by the first
    // read, so a retry succeeds, and a failure that remains means that none was made.
    clock.advance(1s);
    EXPECT_EQ(!windows->failure, c.retried);
    synchronizer->dispose();
  }
  EXPECT_THAT(sink->lines(),
              ::testing::Contains(::testing::HasSubstr("Ticket board synchronization failed")));
}

TEST_F(TicketBoardSynchronizerTest, RetriesStopAfterThreeAndAManualRetryStartsAgain) {
  projection->put("p1", Section::planned, 1);
  // One error for the first read and one for each of the three retries, which follow after 1, 3
  // and 10 seconds. The manual retry finds the queue empty and succeeds.
  for (int i = 0; i < 4; ++i) projection->pageErrors.push_back(backendFailure("unavailable"));
  startSynchronizer();
  projection->publish();
  for (auto delay : {1s, 3s, 10s}) {
    EXPECT_TRUE(synchronizer->isRetryScheduled());
    clock.advance(delay);
  }
  EXPECT_TRUE(windows->failure);
  EXPECT_FALSE(synchronizer->isRetryScheduled());

  test::runTask(synchronizer->retry());
  EXPECT_FALSE(windows->failure);
  EXPECT_TRUE(windows->entryFor("p1"));
}

TEST_F(TicketBoardSynchronizerTest, AnEndedStreamIsRetriedOnAFreshSubscription) {
  projection->put("p1", Section::planned, 1);
  startSynchronizer();
  projection->publish();
  projection->endStream();
  EXPECT_TRUE(windows->failure);
  projection->put("p2", Section::planned, 2);
  clock.advance(1s);
  EXPECT_EQ(projection->subscriptions, 2);
  // A new subscription forgets the old position, so its first batch is handled as a fresh start
  // and brings in p2.
  EXPECT_FALSE(synchronizer->lastSequence());
  projection->publish();
  EXPECT_FALSE(windows->failure);
  EXPECT_THAT(syncIdsOf(planned()), ElementsAre("p1", "p2"));
}

TEST_F(TicketBoardSynchronizerTest, ARetryAskedDuringADrainRunsWhenItEnds) {
  projection->put("p1", Section::planned, 1);
  startSynchronizer();
  projection->publish();
  projection->entryGate.emplace();
  // This code is not retried automatically, so the second read below can come from nothing but the
  // manual retry.
  projection->entryErrors.push_back(backendFailure("permission-denied"));
  projection->put("p2", Section::planned, 2);
  projection->publish();
  ASSERT_EQ(projection->entryReads.size(), 1u);

  auto retried = synchronizer->retry();  // deferred: the drain is still reading
  EXPECT_EQ(projection->entryReads.size(), 1u);
  // The gate is copied before it is taken off the projection, and taken off before it is
  // completed. Otherwise the follow-up read, which starts once the first one ends, would be held
  // as well.
  Completer<void> gate = *projection->entryGate;
  projection->entryGate.reset();
  gate.complete();
  test::runTask(std::move(retried));
  EXPECT_EQ(projection->entryReads.size(), 2u);
  EXPECT_FALSE(windows->failure);
  EXPECT_TRUE(windows->entryFor("p2"));
}

TEST_F(TicketBoardSynchronizerTest, ARefetchOvertakenByEventsIsReadAgain) {
  projection->put("p1", Section::planned, 1);
  startSynchronizer();
  projection->publish();
  projection->entryGate.emplace();
  projection->put("p2", Section::planned, 2);
  projection->publish();
  projection->put("p3", Section::planned, 3);
  projection->publish();  // applied while the read of p2 is out
  Completer<void> gate = *projection->entryGate;
  projection->entryGate.reset();
  gate.complete();
  // While the read of p2 is out, the event for p3 starts no read of its own. When the first read
  // returns, its result is out of date, so p2 is asked for again together with p3.
  EXPECT_THAT(projection->entryReads, ElementsAre(ElementsAre("p2"), ElementsAre("p2", "p3")));
  EXPECT_THAT(syncIdsOf(planned()), ElementsAre("p1", "p2", "p3"));
}

TEST_F(TicketBoardSynchronizerTest, NothingHappensOnceTheBindingIsNoLongerCurrent) {
  projection->put("p1", Section::planned, 1);
  startSynchronizer();
  // Cleared after the start, so the check has to be made when a batch arrives and not just when
  // the subscription is opened.
  bound = false;
  projection->publish();
  EXPECT_THAT(projection->pageReads, IsEmpty());
  EXPECT_FALSE(windows->entryFor("p1"));
}

}  // namespace
}  // namespace trevix
