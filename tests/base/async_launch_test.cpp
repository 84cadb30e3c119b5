/*
 * Starts coroutines that nobody awaits and checks where their failures go, how long their captures
 * live, and how work tied to an owner ends once that owner is gone. Completers act as gates: a
 * coroutine parks on a future, the test changes the state around it, then completes the gate and
 * looks at the effect straight away, with no event loop in between. The generation counter, which
 * tells stale results from current ones, is checked on its own.
 */
#include "base/async/launch.h"

#include "base/async/future.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

// The content of an exception_ptr can only be reached by rethrowing it, so `error` must not be
// null.
std::string messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(LaunchTest, FailuresReachTheHandlerWhetherSynchronousOrLater) {
  std::vector<std::string> errors;
  const ErrorHandler handler = [&](std::exception_ptr e) { errors.push_back(messageOf(e)); };

  launch(
      []() -> QCoro::Task<void> {
        throw std::runtime_error("at once");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
        // plain call before launch() was even entered.
        co_return;
      }(),
      handler);
  EXPECT_EQ(errors, std::vector<std::string>{"at once"});

  Completer<> gate;
  launch(
      [](Future<> g) -> QCoro::Task<void> {
        // The future is a parameter, so it lives in the coroutine frame. A capture would die with
        // the temporary lambda at the end of the statement, before the gate opens.
        co_await g;
        throw std::runtime_error("after a suspension");
      }(gate.future()),
      handler);
  EXPECT_EQ(errors.size(), 1u);
  gate.complete();
  EXPECT_EQ(errors.back(), "after a suspension");

  // A throwing handler is logged rather than escaping into the loop.
  launch(
      []() -> QCoro::Task<void> {
        throw std::runtime_error("x");
        co_return;
      }(),
      [](std::exception_ptr) { throw std::logic_error("handler broke"); });

  // The logging form swallows nothing silently but never throws to the caller.
  EXPECT_NO_THROW(launch(
      []() -> QCoro::Task<void> {
        throw std::runtime_error("logged");
        co_return;
      }(),
      std::string("run a test task")));
}

TEST(LaunchTest, KeepsACoroutineLambdaAndItsCapturesAliveUntilItEnds) {
  auto marker = std::make_shared<std::string>("captured");
  Completer<> gate;
  std::string seen;
  launch(
      [marker, future = gate.future(), &seen]() -> QCoro::Task<void> {
        co_await future;
        seen = *marker;
      },
      "check the captures");
  // One reference is the test's own, the other belongs to the lambda. It is passed uncalled, so
  // launch() can keep it, captures included, until the coroutine ends.
  EXPECT_EQ(marker.use_count(), 2);
  gate.complete();
  EXPECT_EQ(seen, "captured");
  EXPECT_EQ(marker.use_count(), 1);
}

class Owner : public std::enable_shared_from_this<Owner> {
 public:
  // Awaits `input` then records it; stops quietly when the owner is gone or disposed.
  QCoro::Task<void> consume(Future<int> input, bool useCheck) {
    // Taken before the first suspension, while the owner certainly exists. After the co_await
    // `this` may dangle, so members are reached only through `self`.
    auto guard = weakGuard(this);
    const int value = co_await input;
    if (useCheck) {
      // No null test is needed here: check() reports a lost owner by throwing, and launch() does
      // not pass that exception to the handler.
      auto self = guard.check();
      self->values.push_back(value);
    } else {
      auto self = guard.lock();
      if (!self) co_return;
      self->values.push_back(value);
    }
  }

  void dispose() { m_disposed = true; }
  bool isDisposed() const { return m_disposed; }

  std::vector<int> values;

 private:
  bool m_disposed = false;
};

TEST(LaunchTest, GuardedWorkReturnsQuietlyAfterTheOwnerIsDestroyedOrDisposed) {
  for (const bool useCheck : {false, true}) {
    for (const bool destroy : {false, true}) {
      SCOPED_TRACE(testing::Message() << "check=" << useCheck << " destroy=" << destroy);
      auto owner = std::make_shared<Owner>();
      Completer<int> live;
      Completer<int> late;
      std::vector<std::exception_ptr> errors;
      const ErrorHandler handler = [&](std::exception_ptr e) { errors.push_back(e); };
      launch(owner->consume(live.future(), useCheck), handler);
      launch(owner->consume(late.future(), useCheck), handler);
      live.complete(1);
      EXPECT_EQ(owner->values, std::vector<int>{1});

      std::weak_ptr<Owner> weak = owner;
      if (destroy) {
        owner.reset();
      } else {
        owner->dispose();
      }
      late.complete(2);  // must not touch a destroyed owner
      if (!destroy) {
        EXPECT_EQ(owner->values, std::vector<int>{1});
      }
      EXPECT_TRUE(errors.empty()) << "OwnerDisposed is quiet";
    }
  }
}

TEST(LaunchTest, WeakGuardRequiresASharedOwner) {
  Owner unshared;
  // An object on the stack has no shared_ptr that a weak reference could be taken from.
  EXPECT_THROW(weakGuard(&unshared), std::bad_weak_ptr);
}

TEST(LaunchTest, GenerationMarksEarlierResultsStale) {
  Generation generation;
  const auto first = generation.next();
  EXPECT_TRUE(generation.isCurrent(first));
  const auto second = generation.next();
  EXPECT_FALSE(generation.isCurrent(first));
  EXPECT_TRUE(generation.isCurrent(second));
  EXPECT_EQ(generation.current(), second);
}

}  // namespace
}  // namespace trevix
