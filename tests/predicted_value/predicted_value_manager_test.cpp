/*
 * Drives a manager that shows a confirmed value with pending predictions applied on top, while the
 * commits behind them run. ManualCommit lets a test hold a commit open and end it at a chosen
 * moment; Harness counts the notifications. A typical test predicts, checks the value shown, then
 * completes, fails, reconciles, discards or disposes, and checks value, pending count and the
 * caller's own result. The expected numbers rest on one rule: the value is computed again from the
 * confirmed one, with the remaining predictions applied in the order they were made.
 */
#include "predicted_value/predicted_value_manager.h"

#include "base/async/future.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

// A commit that the test completes by hand, in any order.
template <typename R>
struct ManualCommit {
  Completer<R> completer;
  auto commit() const {
    // The captured future lives in the closure object, not in the coroutine frame, so the callable
    // must stay alive as long as the coroutine still uses it.
    return [future = completer.future()]() -> QCoro::Task<R> { co_return co_await future; };
  }
};

// The pointer must not be null, as rethrowing a null one is undefined. An exception not derived
// from std::exception passes through to the caller.
std::string messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

template <typename T>
struct Harness {
  explicit Harness(T initial) : manager(std::move(initial)) {
    // The listener holds the address of this harness, so a harness must not be copied or moved
    // once built.
    manager.addListener([this] { ++notifications; });
  }
  PredictedValueManager<T> manager;
  int notifications = 0;
};

TEST(PredictedValueManagerTest, CommitsSettleOnlyTheirOwnPredictionInAnyOrder) {
  const struct {
    std::string name;
    bool firstCompletesFirst;
    std::string valueAfterOne;
    std::string finalValue;
  } cases[] = {
      {"in order", true, "sab", "sab"},
      // B is folded into the confirmed value first and A is applied on top of it.
      {"out of order", false, "sba", "sba"},
  };
  for (const auto& c : cases) {
    Harness<std::string> h("s");
    EXPECT_EQ(h.manager.value(), "s");
    ManualCommit<int> a;
    ManualCommit<int> b;
    // Appending does not commute, so the string reveals the order in which the predictions were
    // applied.
    const auto append = [](std::string letter) {
      return [letter](const std::string& v) { return v + letter; };
    };
    auto first = toFuture(h.manager.predict(a.commit(), append("a")));
    auto second = toFuture(h.manager.predict(b.commit(), append("b")));
    EXPECT_EQ(h.manager.value(), "sab") << c.name;
    // One notification for each predict call. Settling adds one for each commit, which makes four
    // at the end, even in order, where the value stays "sab".
    EXPECT_EQ(h.notifications, 2) << c.name;

    (c.firstCompletesFirst ? a : b).completer.complete(1);
    EXPECT_EQ(h.manager.pendingCount(), 1U) << c.name;
    // Out of order, B alone turns the confirmed "s" into "sb", and the pending A then gives "sba".
    EXPECT_EQ(h.manager.value(), c.valueAfterOne) << c.name;
    (c.firstCompletesFirst ? b : a).completer.complete(2);
    EXPECT_EQ(h.manager.pendingCount(), 0U) << c.name;
    EXPECT_EQ(h.manager.value(), c.finalValue) << c.name;
    // The commit completed first gets 1, whichever it is. Each caller must receive the result of
    // its own commit, so out of order the first call sees 2.
    EXPECT_EQ(first.result(), c.firstCompletesFirst ? 1 : 2) << c.name;
    EXPECT_EQ(second.result(), c.firstCompletesFirst ? 2 : 1) << c.name;
    EXPECT_EQ(h.notifications, 4) << c.name;
  }
}

// One prediction on the value 10 with apply +1 and a commit result of 100.
TEST(PredictedValueManagerTest, OneCommitSettlesByItsOptionsAndOutcome) {
  using Options = PredictionOptions<int, int>;
  const auto plusResult = [](const int& v, const int& r) { return v + r; };
  const auto equalsResult = [](const int& v, const int& r) { return v == r; };
  // Holds for the confirmed value 10 but not for the predicted 11, so the case using it shows
  // which of the two the confirmation test receives.
  const auto equalsTen = [](const int& v, const int&) { return v == 10; };
  // Without a confirmation test the prediction is folded in: 10 + 1 = 11, or 10 + 100 = 110 with
  // afterCommit. A test that already holds drops the prediction and leaves 10. One that fails (10
  // == 100) keeps it pending, shown in its after-commit form where there is one. A failed commit
  // returns to 10. Each case notifies twice, once for the prediction and once for its outcome.
  const struct {
    std::string name;
    Options options;
    bool fails;
    int value;
    std::size_t pending;
    int notifications;
  } cases[] = {
      {"folded", {}, false, 11, 0, 2},
      {"folded in its after-commit form", {.afterCommit = plusResult}, false, 110, 0, 2},
      {"already confirmed", {.isConfirmed = equalsTen}, false, 10, 0, 2},
      {"waits for confirmation", {.isConfirmed = equalsResult}, false, 11, 1, 2},
      {"waits in its after-commit form",
       {.afterCommit = plusResult, .isConfirmed = equalsResult},
       false,
       110,
       1,
       2},
      {"failed", {}, true, 10, 0, 2},
  };
  for (const auto& c : cases) {
    Harness<int> h(10);
    ManualCommit<int> commit;
    auto result = toFuture(h.manager.predict(
        commit.commit(), [](const int& v) { return v + 1; }, c.options));
    EXPECT_EQ(h.manager.value(), 11) << c.name;
    if (c.fails) {
      commit.completer.completeError(std::make_exception_ptr(std::runtime_error("refused")));
      ASSERT_TRUE(result.hasError()) << c.name;
      EXPECT_EQ(messageOf(result.error()), "refused") << c.name;
    } else {
      commit.completer.complete(100);
      EXPECT_EQ(result.result(), 100) << c.name;
    }
    EXPECT_EQ(h.manager.value(), c.value) << c.name;
    EXPECT_EQ(h.manager.pendingCount(), c.pending) << c.name;
    EXPECT_EQ(h.notifications, c.notifications) << c.name;
  }
}

TEST(PredictedValueManagerTest, AWaitingPredictionStaysOnTopUntilReconciled) {
  Harness<int> h(10);
  ManualCommit<int> commit;
  auto result = toFuture(
      h.manager.predict(commit.commit(), [](const int& v) { return v + 1; },
                        {.afterCommit = [](const int& v, const int& r) { return v + r; },
                         .isConfirmed = [](const int& v, const int& r) { return v >= r; }}));
  h.manager.reconcile(20);  // while the commit runs: no test yet, so it stays
  EXPECT_EQ(h.manager.value(), 21);
  // The confirmed value is 20 and 20 >= 50 fails, so the prediction waits, now in its after-commit
  // form: 20 + 50 = 70.
  commit.completer.complete(50);
  EXPECT_EQ(h.manager.value(), 70);
  h.manager.reconcile(30);  // not yet confirmed: replaces the base, keeps the prediction
  // 30 + 50 = 80. The test is made on the confirmed 30; on the 80 shown it would have passed and
  // dropped the prediction.
  EXPECT_EQ(h.manager.value(), 80);
  // 60 >= 50 holds, so the prediction goes and its 50 is not added again.
  h.manager.reconcile(60);
  EXPECT_EQ(h.manager.value(), 60);
  EXPECT_EQ(h.manager.pendingCount(), 0U);
  EXPECT_EQ(h.notifications, 5);  // predict twice, reconcile three times (always)
}

TEST(PredictedValueManagerTest, VoidCommitsTakeOptionsWithoutAResult) {
  Harness<int> h(1);
  ManualCommit<void> commit;
  auto done = toFuture(h.manager.predict(commit.commit(), [](const int& v) { return v * 2; },
                                         {.afterCommit = [](const int& v) { return v * 3; }}));
  EXPECT_EQ(h.manager.value(), 2);
  // The after-commit form starts from the confirmed value, not from the predicted one: 1 * 3 = 3,
  // not 2 * 3 = 6.
  commit.completer.complete();
  EXPECT_TRUE(done.isDone());
  EXPECT_EQ(h.manager.value(), 3);
}

TEST(PredictedValueManagerTest, AThrowingCommitOrSettleStepTakesThePredictionBack) {
  Harness<int> h(10);
  // The lambda has no co_return or co_await, so it is a plain function that throws when called,
  // before any task exists. The error must still arrive through the future.
  auto thrown = toFuture(
      h.manager.predict([]() -> QCoro::Task<int> { throw std::runtime_error("no connection"); },
                        [](const int& v) { return v + 1; }));
  EXPECT_EQ(messageOf(thrown.error()), "no connection");
  EXPECT_EQ(h.manager.value(), 10);
  // The prediction was shown and then taken back, each with a notification.
  EXPECT_EQ(h.notifications, 2);

  ManualCommit<int> commit;
  // The commit itself succeeds here. The failing afterCommit step alone turns the caller's result
  // into an error and removes the prediction, leaving the confirmed value as it was.
  auto settled = toFuture(h.manager.predict(
      commit.commit(), [](const int& v) { return v + 1; },
      {.afterCommit = [](const int&, const int&) -> int { throw std::runtime_error("bad"); }}));
  commit.completer.complete(1);
  EXPECT_EQ(messageOf(settled.error()), "bad");
  EXPECT_EQ(h.manager.value(), 10);
  EXPECT_EQ(h.manager.pendingCount(), 0U);
}

TEST(PredictedValueManagerTest, DroppedOrDisposedPredictionsIgnoreTheirCommit) {
  // Dropping notifies, so those cases count two with the prediction itself; disposing does not, so
  // they stay at one. The late outcome adds none in either case.
  enum class Then { drop, dispose };
  const struct {
    std::string name;
    Then then;
    bool fails;
    int notifications;
  } cases[] = {
      {"dropped, then committed", Then::drop, false, 2},
      {"dropped, then failed", Then::drop, true, 2},
      {"disposed, then committed", Then::dispose, false, 1},
      {"disposed, then failed", Then::dispose, true, 1},
  };
  for (const auto& c : cases) {
    Harness<int> h(10);
    ManualCommit<int> commit;
    auto result = toFuture(h.manager.predict(commit.commit(), [](const int& v) { return v + 1; }));
    if (c.then == Then::drop) {
      h.manager.discardPredictionsWhere([](const int&, const int&) { return true; });
    } else {
      h.manager.dispose();
    }
    if (c.fails) {
      commit.completer.completeError(std::make_exception_ptr(std::runtime_error("late")));
      // Only the manager ignores the outcome; the caller who started the commit still gets its
      // error or result.
      EXPECT_EQ(messageOf(result.error()), "late") << c.name;
    } else {
      commit.completer.complete(5);
      EXPECT_EQ(result.result(), 5) << c.name;
    }
    EXPECT_EQ(h.manager.value(), 10) << c.name;
    EXPECT_EQ(h.notifications, c.notifications) << c.name;
  }
}

TEST(PredictedValueManagerTest, DiscardTestsEachPredictionWithoutTheDroppedOnes) {
  Harness<int> h(1);
  ManualCommit<int> a, b, c;
  auto ra = toFuture(h.manager.predict(a.commit(), [](const int& v) { return v + 10; }));
  auto rb = toFuture(h.manager.predict(b.commit(), [](const int& v) { return v * 2; }));
  auto rc = toFuture(h.manager.predict(c.commit(), [](const int& v) { return v + 10; }));
  // Applied in order on 1: 1 + 10 = 11, 11 * 2 = 22, 22 + 10 = 32.
  EXPECT_EQ(h.manager.value(), 32);
  const int notificationsBefore = h.notifications;

  h.manager.discardPredictionsWhere([](const int&, const int& after) { return after > 100; });
  EXPECT_EQ(h.notifications, notificationsBefore);  // nothing dropped, nothing told

  // Records the value before and after each prediction as the predicate is given them. Dropping
  // the first changes what the later ones are tested on, and leaves 1 * 2 + 10 = 12.
  std::vector<std::pair<int, int>> seen;
  h.manager.discardPredictionsWhere([&seen](const int& before, const int& after) {
    seen.emplace_back(before, after);
    return after == 11;
  });
  // The doubling is tested on the confirmed value, as the dropped +10 is gone.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 11}, {1, 2}, {2, 12}}));
  EXPECT_EQ(h.manager.value(), 12);
  EXPECT_EQ(h.notifications, notificationsBefore + 1);
}

TEST(PredictedValueManagerTest, ListenersAreCalledFromASnapshotAndMayThrow) {
  PredictedValueManager<int> manager(0);
  std::vector<std::string> calls;
  const auto once = manager.addListener([&calls] { calls.push_back("once"); });
  manager.addListener(once);  // the same handle is held once
  // Both handles are declared before the listener that captures them by reference. "second" gets
  // its handle only after that listener is added, but before reconcile() first calls it.
  PredictedValueManager<int>::Listener late;
  PredictedValueManager<int>::Listener second;
  manager.addListener([&] {
    calls.push_back("remover");
    manager.removeListener(second);
    late = manager.addListener([&calls] { calls.push_back("late"); });
  });
  second = manager.addListener([&calls] { calls.push_back("second"); });

  manager.reconcile(1);
  // "second" is still called although it was removed during this round, and "late" has to wait for
  // the next one.
  EXPECT_EQ(calls, (std::vector<std::string>{"once", "remover", "second"}));

  PredictedValueManager<int> throwing(0);
  throwing.addListener([] { throw std::runtime_error("listener failed"); });
  EXPECT_THROW(throwing.reconcile(2), std::runtime_error);
  // The new value is in place before the listeners run, so an exception from one reaches the
  // caller but does not undo the change.
  EXPECT_EQ(throwing.value(), 2);
}

TEST(PredictedValueManagerTest, ADisposedManagerRefusesWorkButKeepsItsValue) {
  Harness<int> h(7);
  ManualCommit<int> commit;
  auto running = toFuture(h.manager.predict(commit.commit(), [](const int& v) { return v + 1; }));
  h.manager.dispose();
  // Disposing again is allowed and changes nothing.
  h.manager.dispose();
  // The running +1 is discarded, which leaves the confirmed 7 and not the 8 shown before.
  EXPECT_EQ(h.manager.value(), 7);
  EXPECT_EQ(h.manager.pendingCount(), 0U);

  const std::string disposed = "PredictedValueManager has been disposed.";
  bool called = false;
  // predict() reports the refusal through its task and does not start the commit, while the calls
  // below throw directly.
  auto refused = toFuture(h.manager.predict(
      [&called]() -> QCoro::Task<int> {
        called = true;
        co_return 1;
      },
      [](const int& v) { return v; }));
  EXPECT_EQ(messageOf(refused.error()), disposed);
  EXPECT_FALSE(called);
  EXPECT_THAT([&] { h.manager.reconcile(1); }, test::ThrowsCode(::testing::_, disposed));
  // Even an empty predicate gives the disposed error, so that check comes before the predicate is
  // used.
  EXPECT_THAT([&] { h.manager.discardPredictionsWhere({}); },
              test::ThrowsCode(::testing::_, disposed));
  EXPECT_THAT([&] { h.manager.addListener([] {}); }, test::ThrowsCode(::testing::_, disposed));
  // Removing stays allowed after disposal, even with a null handle, so a late cleanup does not
  // throw.
  h.manager.removeListener(nullptr);

  commit.completer.complete(3);
  EXPECT_EQ(running.result(), 3);
  // The one notification is from the first predict call; neither the disposals nor the late commit
  // add to it.
  EXPECT_EQ(h.notifications, 1);
}

TEST(PredictedValueManagerTest, ACommitMayOutliveItsManager) {
  ManualCommit<int> commit;
  // The result and the counter live outside the block because they are used after the manager is
  // destroyed.
  Future<int> result;
  int notifications = 0;
  {
    PredictedValueManager<int> manager(1);
    manager.addListener([&notifications] { ++notifications; });
    result = toFuture(manager.predict(commit.commit(), [](const int& v) { return v + 1; }));
  }
  // The commit ends with its manager already gone, so the rest of the prediction must not touch
  // it. The caller still gets 9, and the only notification is the one from predict().
  commit.completer.complete(9);
  EXPECT_EQ(result.result(), 9);
  EXPECT_EQ(notifications, 1);
}

}  // namespace
}  // namespace trevix
