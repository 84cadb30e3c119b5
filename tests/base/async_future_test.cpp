/*
 * Checks the Completer and Future pair: one side supplies a value or an error once, and many
 * coroutines or callbacks receive it. Copies of either share one state, which ends with the error
 * "abandoned" if the last completer goes without completing. Waiting coroutines are resumed inside
 * the completing call, in the order they began to wait, so the tests can read their logs right
 * after it without running an event loop.
 */
#include "base/async/future.h"

#include "base/error.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

// Runs at once up to the co_await, and the callers drop the returned task while it waits. The
// future and the name are therefore taken by value, whereas the log is a reference and must
// outlive the wait. A value is logged as "a=value", an error as "a!boom".
QCoro::Task<void> awaitInto(Future<std::string> future, std::vector<std::string>& log,
                            std::string name) {
  try {
    log.push_back(name + "=" + co_await future);
  } catch (const std::exception& e) {
    log.push_back(name + "!" + e.what());
  }
}

// Gives the code of an Error and "?" for other exceptions. The pointer must not be null, since
// rethrowing a null one is undefined.
std::string errorCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.code();
  } catch (...) {
    return "?";
  }
}

TEST(FutureTest, ManyAwaitersGetTheValueInTheOrderTheyStartedWaiting) {
  Completer<std::string> completer;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c"}) awaitInto(completer.future(), log, name);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(completer.future().isDone());

  completer.complete("value");
  EXPECT_EQ(log, (std::vector<std::string>{"a=value", "b=value", "c=value"}));
  EXPECT_TRUE(completer.isCompleted());

  // A late awaiter continues at once.
  awaitInto(completer.future(), log, "late");
  EXPECT_EQ(log.back(), "late=value");
  EXPECT_EQ(completer.future().result(), "value");
}

TEST(FutureTest, ManyAwaitersGetTheException) {
  Completer<std::string> completer;
  std::vector<std::string> log;
  awaitInto(completer.future(), log, "a");
  awaitInto(completer.future(), log, "b");
  completer.completeError(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(log, (std::vector<std::string>{"a!boom", "b!boom"}));
  EXPECT_TRUE(completer.future().hasError());
  EXPECT_THROW(completer.future().result(), std::runtime_error);
}

TEST(FutureTest, CompletingTwiceIsAnError) {
  Completer<int> completer;
  completer.complete(1);
  // The first completion wins: complete and completeError throw afterwards, the try forms return
  // false, and the value stays 1.
  EXPECT_THAT([&] { completer.complete(2); }, test::ThrowsCode("already_completed"));
  EXPECT_THROW(completer.completeError(std::make_exception_ptr(std::runtime_error("x"))), Error);
  EXPECT_FALSE(completer.tryComplete(3));
  EXPECT_FALSE(completer.tryCompleteError(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_EQ(completer.future().result(), 1);

  Completer<void> done;
  EXPECT_TRUE(done.tryComplete());
  EXPECT_THROW(done.complete(), Error);
}

TEST(FutureTest, ResultBeforeCompletionIsAnError) {
  Completer<int> completer;
  EXPECT_THROW(completer.future().result(), Error);
}

TEST(FutureTest, AbandonedCompleterFailsItsAwaiters) {
  std::vector<std::string> log;
  Future<std::string> future;
  {
    Completer<std::string> completer;
    future = completer.future();
    // Both completers share one state, so the future fails only once the second of them is gone,
    // at the end of the block.
    auto copy = completer;
    awaitInto(future, log, "a");
  }
  ASSERT_TRUE(future.isDone());
  EXPECT_EQ(errorCode(future.error()), "abandoned");
  // One entry means the awaiter was resumed with the error and not left waiting forever.
  EXPECT_EQ(log.size(), 1u);
}

TEST(FutureTest, AwaiterReactingDuringCompletionDoesNotDisturbTheOthers) {
  auto completer = std::make_unique<Completer<int>>();
  std::vector<std::string> log;
  // Gets a raw pointer for the calls and a reference to the owner for the reset, so the pointer
  // must not be used after owner.reset().
  auto first = [](Completer<int>* c, std::unique_ptr<Completer<int>>& owner,
                  std::vector<std::string>& out) -> QCoro::Task<void> {
    const int v = co_await c->future();
    out.push_back("first=" + std::to_string(v));
    // Completing again throws into this awaiter only; awaiting again continues at once.
    try {
      c->complete(99);
    } catch (const Error& e) {
      out.push_back(e.code());
    }
    // The future is already done, so this does not suspend, and "again=7" is logged before the
    // second awaiter gets its turn.
    out.push_back("again=" + std::to_string(co_await c->future()));
    owner.reset();  // the last completer goes while the others are still being resumed
  }(completer.get(), completer, log);
  auto second = [](Future<int> f, std::vector<std::string>& out) -> QCoro::Task<void> {
    out.push_back("second=" + std::to_string(co_await f));
  }(completer->future(), log);

  // During this call the first awaiter destroys the very completer that complete was called on.
  // The second can still be resumed with 7 only because the result and the waiting list do not
  // depend on that object.
  completer->complete(7);
  EXPECT_EQ(log, (std::vector<std::string>{"first=7", "already_completed", "again=7", "second=7"}));
  EXPECT_EQ(completer, nullptr);
}

TEST(FutureTest, ReadyAndFailedFuturesAndVoid) {
  EXPECT_EQ(test::runTask([]() -> QCoro::Task<int> { co_return co_await Future<int>::ready(4); }()),
            4);
  test::runTask([]() -> QCoro::Task<void> { co_await Future<>::ready(); }());
  auto failed = Future<int>::failed(std::make_exception_ptr(std::runtime_error("no")));
  EXPECT_THROW(
      test::runTask([](Future<int> f) -> QCoro::Task<int> { co_return co_await f; }(failed)),
      std::runtime_error);

  Completer<> completer;
  bool resumed = false;
  auto waiter = [](Future<> f, bool& flag) -> QCoro::Task<void> {
    co_await f;
    flag = true;
  }(completer.future(), resumed);
  EXPECT_FALSE(resumed);
  completer.complete();
  EXPECT_TRUE(resumed);
  // A default-made future belongs to no completer, which isValid reports.
  EXPECT_FALSE(Future<int>().isValid());
}

TEST(FutureTest, ToFutureSharesATaskResultWithManyAwaiters) {
  Completer<int> gate;
  auto work = [](Future<int> g) -> QCoro::Task<std::string> {
    co_return "got " + std::to_string(co_await g);
  };
  // The task's one result is moved into a future so that several coroutines can wait for it. The
  // work itself runs once, held here by the gate.
  Future<std::string> shared = toFuture(work(gate.future()));
  std::vector<std::string> log;
  awaitInto(shared, log, "a");
  awaitInto(shared, log, "b");
  gate.complete(3);
  EXPECT_EQ(log, (std::vector<std::string>{"a=got 3", "b=got 3"}));

  auto failing = []() -> QCoro::Task<std::string> {
    // The co_return below is never reached, but it makes this lambda a coroutine. Without it the
    // exception would leave the call itself instead of being kept in the task.
    throw std::runtime_error("bad");
    co_return "";
  };
  Future<std::string> failed = toFuture(failing());
  // The task starts when it is called and fails at once, so the future holds the error before
  // anyone waits.
  EXPECT_TRUE(failed.hasError());
  awaitInto(failed, log, "c");
  EXPECT_EQ(log.back(), "c!bad");
}

TEST(FutureTest, WhenDoneRunsCallbacksOnceInOrder) {
  Completer<int> completer;
  std::vector<int> calls;
  completer.future().whenDone([&] { calls.push_back(1); });
  // An exception from one callback must neither stop the later ones nor come out of complete().
  completer.future().whenDone([&] { throw std::runtime_error("ignored, logged"); });
  completer.future().whenDone([&] { calls.push_back(2); });
  completer.complete(0);
  // Registered after completion, so it runs before whenDone returns; otherwise 3 would be missing
  // from the list checked next.
  completer.future().whenDone([&] { calls.push_back(3); });
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace trevix
