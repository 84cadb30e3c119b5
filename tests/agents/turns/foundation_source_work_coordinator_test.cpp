/*
 * Exercises a ledger that hands out named slots up to a capacity, together with the waiting that
 * is built on it. Some tests replay tables of steps and compare the answers and the names left at
 * the end; others follow the release signal, run an action under a reservation, or register a
 * retry. A refused owner can learn of a free slot in two ways: an awaiting action sleeps until it
 * may run, and a registered callback runs at the next change. Ledgers are local to a test or table
 * row, so one scenario cannot use up the slots of another.
 */
#include "agents/turns/foundation_source_work_coordinator.h"

#include "base/async/future.h"
#include "gateway/workspace/rivu_release_gateway.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QEventLoop>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_source_work_coordinator_test {

using test::runTask;

// One step on the ledger: a reservation (with whether it is granted), a release, or a new
// capacity (nullopt: unset).
struct LedgerStep {
  enum class Kind { Reserve, Release, Capacity } kind;
  std::string owner;
  // The answer expected from tryReserve. It is read for Reserve steps alone.
  bool granted = false;
  // Read for Capacity steps alone, where nullopt is itself a value to pass on to setCapacity.
  std::optional<std::size_t> capacity = std::nullopt;
};

LedgerStep reserve(std::string owner, bool granted) {
  return {LedgerStep::Kind::Reserve, std::move(owner), granted};
}
LedgerStep release(std::string owner) { return {LedgerStep::Kind::Release, std::move(owner)}; }
// The unused owner and answer are spelled out because aggregate initialization fills members in
// order and the capacity comes last.
LedgerStep capacity(std::optional<std::size_t> value) {
  return {LedgerStep::Kind::Capacity, "", false, value};
}
// A count of 10 gives run-0 to run-9. The steps share one expected answer, so a sequence that
// crosses the capacity has to be joined from parts.
std::vector<LedgerStep> reserveNumbered(int count, bool granted) {
  std::vector<LedgerStep> steps;
  for (int i = 0; i < count; ++i) steps.push_back(reserve("run-" + std::to_string(i), granted));
  return steps;
}
// Lets a case mix generated and handwritten steps within a single initializer.
std::vector<LedgerStep> concat(std::vector<std::vector<LedgerStep>> parts) {
  std::vector<LedgerStep> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct LedgerCase {
  const char* name;
  std::vector<LedgerStep> steps;
  // Compared as an ordered list, so a case fixes the order of the names too.
  std::vector<std::string> owners;  // after the steps
};

const std::vector<LedgerCase>& ledgerCases() {
  // In the lowered-capacity case a, b and c are held when the capacity drops to 1. Releasing a and
  // b still leaves c in the single slot, so d is refused; after c goes, 0 of 1 is taken and d is
  // granted.
  static const std::vector<LedgerCase> cases = {
      {"a full ledger takes a newcomer after a release",
       {capacity(2), reserve("a", true), reserve("b", true), reserve("c", false), release("a"),
        reserve("c", true)},
       {"b", "c"}},
      {"names are compared trimmed",
       {reserve("main-chat", true), reserve(" main-chat ", false), release(" main-chat ")},
       {}},
      {"an unset capacity holds ten and refuses the eleventh",
       concat({reserveNumbered(10, true), {reserve("eleventh", false)}}),
       {"run-0", "run-1", "run-2", "run-3", "run-4", "run-5", "run-6", "run-7", "run-8",
        "run-9"}},
      {"a lowered capacity evicts nobody and refuses until enough released",
       {reserve("a", true), reserve("b", true), reserve("c", true), capacity(1),
        reserve("d", false), release("a"), reserve("d", false), release("b"), reserve("d", false),
        release("c"), reserve("d", true)},
       {"d"}},
      {"a release of a name that holds nothing changes nothing",
       {reserve("a", true), release("b"), release("")},
       {"a"}},
      {"owners keep the order they reserved in",
       {reserve("z", true), reserve("a", true), reserve("m", true)},
       {"z", "a", "m"}},
  };
  return cases;
}

TEST(FoundationSourceWorkCoordinatorTest, LedgerCasesEndWithTheirOwners) {
  for (const LedgerCase& ledgerCase : ledgerCases()) {
    SCOPED_TRACE(ledgerCase.name);
    FoundationSourceWorkCoordinator ledger;
    for (std::size_t i = 0; i < ledgerCase.steps.size(); ++i) {
      const LedgerStep& step = ledgerCase.steps[i];
      // The index is needed because a name can recur: the lowered-capacity case reserves d four
      // times.
      SCOPED_TRACE("step " + std::to_string(i) + " " + step.owner);
      switch (step.kind) {
        case LedgerStep::Kind::Reserve:
          // An expectation rather than an assertion, so after a wrong answer the remaining steps
          // still run and the final owners are compared as well.
          EXPECT_EQ(ledger.tryReserve(step.owner), step.granted);
          break;
        case LedgerStep::Kind::Release:
          ledger.release(step.owner);
          break;
        case LedgerStep::Kind::Capacity:
          ledger.setCapacity(step.capacity);
          break;
      }
    }
    EXPECT_EQ(ledger.owners(), ledgerCase.owners);
  }
}

TEST(FoundationSourceWorkCoordinatorTest, ABlankOwnerIsAnArgumentError) {
  FoundationSourceWorkCoordinator ledger;
  // The tab and newline row requires trimming to cover more than spaces.
  for (const char* blank : {"", "   ", "\t\n"}) {
    SCOPED_TRACE(blank);
    // Throwing sets a blank name apart from false, the answer for a full ledger or a name already
    // held.
    EXPECT_THAT([&] { ledger.tryReserve(blank); },
                test::ThrowsErrorThat<RivuArgumentError>(::testing::AllOf(
                    ::testing::Property(&RivuArgumentError::name, "owner"),
                    ::testing::Property(&RivuArgumentError::message, "must not be empty"))));
  }
  // The rejected calls must leave no trace, neither an owner nor a signal for waiters to sleep on.
  EXPECT_TRUE(ledger.owners().empty());
  EXPECT_FALSE(ledger.releaseSignal());
}

TEST(FoundationSourceWorkCoordinatorTest, OnlyAHoldersReleaseCompletesTheSignal) {
  FoundationSourceWorkCoordinator ledger;
  ASSERT_TRUE(ledger.tryReserve("a"));
  // Held in a local so this very signal can still be queried after the ledger has moved on to the
  // next one.
  const std::optional<Future<>> first = ledger.releaseSignal();
  ASSERT_TRUE(first);
  ASSERT_TRUE(ledger.tryReserve("b"));
  ASSERT_TRUE(ledger.releaseSignal());
  EXPECT_TRUE(ledger.releaseSignal() == *first);  // one signal for all reservations

  // A release that frees nothing must leave the signal pending, or waiters would wake to an
  // unchanged ledger.
  ledger.release("nobody");
  EXPECT_FALSE(first->isDone());
  ASSERT_TRUE(ledger.releaseSignal());
  EXPECT_TRUE(ledger.releaseSignal() == *first);

  ledger.release("a");
  EXPECT_TRUE(first->isDone());
  // "b" is still held: a fresh signal stands in for the one the release completed.
  const std::optional<Future<>> second = ledger.releaseSignal();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->isDone());

  ASSERT_TRUE(ledger.tryReserve("c"));
  EXPECT_TRUE(ledger.releaseSignal() == *second);
  // The padded name has to match b; if it were taken literally, nothing would be released and the
  // second signal would stay pending.
  ledger.release(" b ");
  EXPECT_TRUE(second->isDone());
  ledger.release("c");
  EXPECT_FALSE(ledger.releaseSignal());  // nothing held
}

TEST(FoundationSourceWorkCoordinatorTest, TheOwnerJoinsTheHeldNamesInTheirOrder) {
  FoundationSourceWorkCoordinator ledger;
  EXPECT_EQ(ledger.owner(), std::nullopt);
  ASSERT_TRUE(ledger.tryReserve("ticket:org-1:project-1:run-1"));
  ASSERT_TRUE(ledger.tryReserve(" main-chat "));
  // Names are joined with a comma and a space, and main-chat appears without the blanks it was
  // reserved with.
  EXPECT_EQ(ledger.owner(), "ticket:org-1:project-1:run-1, main-chat");
  ledger.release("ticket:org-1:project-1:run-1");
  EXPECT_EQ(ledger.owner(), "main-chat");
}

// Turns of the event loop that still found work, up to `limit`: a waiter that polls keeps the
// loop busy, one that awaits a signal lets it go idle.
int busyTurns(int limit) {
  int turns = 0;
  // AllEvents without WaitForMoreEvents returns at once when nothing is pending, so the count
  // stops at the first idle pass. A dispatcher must already exist on this thread, because
  // instance() is null without one.
  while (turns < limit &&
         QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents)) {
    ++turns;
  }
  return turns;
}

TEST(FoundationSourceWorkCoordinatorTest, AWaiterSleepsUntilTheOwnerIsReleasedThenRunsAndReleases) {
  struct Case {
    const char* name;
    // Null means that nothing is reserved before the waiter starts.
    const char* held;
    std::optional<std::size_t> capacity;
    // What frees the waiter.
    std::function<void(FoundationSourceWorkCoordinator&)> free;
  };
  // The rows block the waiter for different reasons: an equal name, a slot taken by someone else,
  // and no slots at all. In the last one there is no holder whose release could help, so the
  // waiter must also wake on a change of capacity.
  const std::vector<Case> cases = {
      {"its own owner is held", "main-chat", std::nullopt,
       [](FoundationSourceWorkCoordinator& ledger) { ledger.release("main-chat"); }},
      {"the capacity is taken", "ticket:org-1:p:run-1", 1,
       [](FoundationSourceWorkCoordinator& ledger) { ledger.release("ticket:org-1:p:run-1"); }},
      {"a capacity of zero, nothing held", nullptr, 0,
       [](FoundationSourceWorkCoordinator& ledger) { ledger.setCapacity(std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FoundationSourceWorkCoordinator ledger;
    ledger.setCapacity(c.capacity);
    if (c.held) ASSERT_TRUE(ledger.tryReserve(c.held));
    std::optional<std::string> ownerWhileRunning;
    Future<int> result = toFuture(ledger.runExclusive<int>(
        "main-chat", [&ledger, &ownerWhileRunning]() -> QCoro::Task<int> {
          // Read from inside the action to prove that the reservation is in place before the
          // action starts.
          ownerWhileRunning = ledger.owner();
          co_return 7;
        }));
    // A polling waiter would use up the 100 turns. The bound of 5 leaves room for a few events
    // that were already queued.
    EXPECT_LT(busyTurns(100), 5);
    EXPECT_FALSE(result.isDone());

    c.free(ledger);
    // An assertion, because reading the result below makes sense only once the future is done.
    ASSERT_TRUE(test::spinUntil([&] { return result.isDone(); }));
    EXPECT_EQ(result.result(), 7);
    EXPECT_EQ(ownerWhileRunning, "main-chat");
    EXPECT_EQ(ledger.owner(), std::nullopt);
  }
}

TEST(FoundationSourceWorkCoordinatorTest, AFailedActionStillReleasesItsOwner) {
  FoundationSourceWorkCoordinator ledger;
  EXPECT_THAT(ledger.runExclusive<void>("cleanup", []() -> QCoro::Task<void> {
    throw RivuArgumentError("path", "", "is gone");
    // Not reached, but its presence makes the lambda a coroutine. Without it the throw would
    // escape from the call itself instead of being carried by the task.
    co_return;
  }),
              test::FailsWithCode("invalid_argument"));
  EXPECT_EQ(ledger.owner(), std::nullopt);
  EXPECT_THAT(ledger.runExclusive<void>("  ", []() -> QCoro::Task<void> { co_return; }),
              test::FailsWithCode<RivuArgumentError>("invalid_argument", "must not be empty"));
}

// A refused pass asks to be tried again: once, at the next release or change of capacity, the
// newest request of each waiter.
TEST(FoundationSourceWorkCoordinatorTest, ARetryRunsOnceAtTheNextReleaseOrCapacityChange) {
  FoundationSourceWorkCoordinator ledger;
  ledger.setCapacity(1);
  ASSERT_TRUE(ledger.tryReserve("preview"));
  ASSERT_FALSE(ledger.tryReserve("ticket:1"));
  std::vector<std::string> retried;
  ledger.retryOnRelease("runs", [&] { retried.push_back("runs, first"); });
  ledger.retryOnRelease("runs", [&] { retried.push_back("runs"); });
  ledger.retryOnRelease("main chat", [&] { retried.push_back("main chat"); });
  ledger.release("nobody");  // holds nothing: wakes no one
  EXPECT_TRUE(retried.empty());
  ledger.release("preview");
  // No event loop turn lies between the release and this check, so the retries run within release
  // itself, in the order the waiters asked.
  EXPECT_EQ(retried, (std::vector<std::string>{"runs", "main chat"}));
  // The name is already free and the retries are spent, so the count stays at 2.
  ledger.release("preview");
  EXPECT_EQ(retried.size(), 2u);

  // A retry asked for while none is free comes with the capacity that frees one.
  ledger.setCapacity(0);
  // Registered after the capacity went to 0, since a capacity change runs pending retries and
  // would have used this one up too early.
  ledger.retryOnRelease("runs", [&] { retried.push_back("capacity"); });
  ledger.setCapacity(1);
  EXPECT_EQ(retried.back(), "capacity");
  // The retry only recorded its text, so the new slot is still there to take.
  EXPECT_TRUE(ledger.tryReserve("ticket:1"));
}

}  // namespace foundation_source_work_coordinator_test
}  // namespace trevix
