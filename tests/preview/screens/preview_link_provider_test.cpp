// The preview link provider: one shared creation, refreshes chained after it, stops that wait
// for nothing while busy, and the failure text kept beside an older link; and the lifecycle
// binding that retries a failed link once per activation of its screen.

#include "base/error.h"
#include "preview/screens/preview_link_lifecycle_binding.h"
#include "preview/screens/preview_link_provider_impl.h"
#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace trevix {
namespace preview_link_provider_test {

// The link function: each call waits until the test answers it.
struct LinkSource {
  // Unanswered calls, oldest first.
  std::deque<Completer<std::string>> calls;
  // All calls ever made. Unlike the size of calls it does not fall when a call is answered, so it
  // shows whether the provider asked again.
  int count = 0;

  // The returned function keeps a plain pointer to this source, so the source must outlive the
  // provider's calls; each test declares it first.
  PreviewLinkProviderImpl::LinkFunction function() {
    return [this]() -> QCoro::Task<std::string> {
      ++count;
      calls.emplace_back();
      const Future<std::string> answer = calls.back().future();
      co_return co_await answer;
    };
  }
  // Settles the oldest call, which must exist. It leaves the deque before it completes, because
  // completing can start the next call at once, as a chained refresh does.
  void answer(std::string link) {
    Completer<std::string> next = calls.front();
    calls.pop_front();
    next.complete(std::move(link));
  }
  // Fails the oldest call with an Error. Its message is the part the tests look for again in
  // failureMessage().
  void fail(std::string message) {
    Completer<std::string> next = calls.front();
    calls.pop_front();
    next.completeError(std::make_exception_ptr(Error("relay-stopped", std::move(message))));
  }
};

TEST(PreviewLinkProvider, CallersShareOneCreationAndALinkIsReusedWithoutCallingAgain) {
  LinkSource source;
  const auto provider = PreviewLinkProviderImpl::make(source.function());
  int notified = 0;
  provider->addListener([&notified] { ++notified; });
  const auto first = provider->create();
  // Joins the creation already running, and so does the third call; the source is asked once for
  // all three.
  const auto second = provider->create();
  const auto third = provider->create();
  EXPECT_EQ(source.count, 1);
  EXPECT_TRUE(provider->busy());
  EXPECT_EQ(provider->phase(), "checkingConnection");
  source.answer("https://relay.example/p/1");
  // Each caller holds its own handle, and all of them are done as soon as the one call is
  // answered, with no event loop turn in between.
  for (const auto& created : {first, second, third}) {
    ASSERT_TRUE(created.isDone());
    EXPECT_EQ(created.result(), "https://relay.example/p/1");
  }
  EXPECT_FALSE(provider->busy());
  // A lower bound only: the test leaves the provider free to notify more often.
  EXPECT_GE(notified, 2);

  // With a link in hand the result is done on return. No call is queued, so there is nothing for
  // the test to answer.
  const auto again = provider->create();
  ASSERT_TRUE(again.isDone());
  EXPECT_EQ(again.result(), "https://relay.example/p/1");
  EXPECT_EQ(source.count, 1);
  provider->dispose();
}

TEST(PreviewLinkProvider, ARefreshRunsAfterAPlainCreationAndAPlainCreationJoinsARefresh) {
  LinkSource source;
  const auto provider = PreviewLinkProviderImpl::make(source.function());
  const auto plain = provider->create();
  // A refresh does not join the plain creation, since that would give the caller the link it wants
  // replaced. It queues behind it, and the source is not asked a second time yet.
  const auto refresh = provider->create(true);
  EXPECT_EQ(source.count, 1) << "the refresh waits for the running creation";
  // Joins the queued refresh and not the creation that is running, so this caller gets the second
  // link. A second refresh joins it as well, and the equality checks show that all three are one
  // shared result.
  const auto joined = provider->create();
  const auto joinedRefresh = provider->create(true);
  EXPECT_TRUE(joined == refresh);
  EXPECT_TRUE(joinedRefresh == refresh);
  // Does two things before it returns: it finishes the plain creation with the first link and lets
  // the refresh call the source. That raises count to 2 and puts a call in the deque for the next
  // answer.
  source.answer("https://relay.example/p/1");
  EXPECT_EQ(plain.result(), "https://relay.example/p/1");
  EXPECT_EQ(source.count, 2);
  source.answer("https://relay.example/p/2");
  EXPECT_EQ(refresh.result(), "https://relay.example/p/2");
  EXPECT_EQ(provider->link(), "https://relay.example/p/2");
  provider->dispose();
}

TEST(PreviewLinkProvider, AFailedRefreshKeepsTheOlderLinkWithTheFailureText) {
  LinkSource source;
  const auto provider = PreviewLinkProviderImpl::make(source.function());
  provider->create();
  source.answer("https://relay.example/p/1");
  // Nothing is running now, so the refresh asks the source at once despite the existing link;
  // without that call fail() would have nothing to settle.
  const auto refresh = provider->create(true);
  source.fail("The relay stopped.");
  ASSERT_TRUE(refresh.isDone());
  // A failed creation still finishes normally, with no link as its result. Callers learn the
  // reason from failed() and failureMessage(), not from an exception.
  EXPECT_EQ(refresh.result(), std::nullopt);
  EXPECT_TRUE(provider->failed());
  EXPECT_EQ(provider->failureMessage(), "The relay stopped.");
  EXPECT_EQ(provider->link(), "https://relay.example/p/1");
  provider->dispose();
}

TEST(PreviewLinkProvider, AStopDuringACreationDoesNothingAndAStopAfterItClearsTheLink) {
  LinkSource source;
  int stops = 0;
  bool failStop = true;
  const auto provider = PreviewLinkProviderImpl::make(
      source.function(), std::nullopt, [&stops, &failStop]() -> QCoro::Task<void> {
        ++stops;
        if (failStop) throw Error("stop-failed", "The link could not be stopped.");
        co_return;
      });
  provider->create();
  // While the creation runs, stop() returns a finished result and never reaches the stop function;
  // it is not kept for later either, since stops is 1 after the next stop.
  EXPECT_TRUE(provider->stop().isDone());
  EXPECT_EQ(stops, 0);
  source.answer("https://relay.example/p/1");

  // The stop function throws here, yet the result is done. The failure shows up in failed(), and
  // the link stays because it was not stopped.
  EXPECT_TRUE(provider->stop().isDone());
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(provider->failed());
  EXPECT_EQ(provider->link(), "https://relay.example/p/1");
  failStop = false;
  // A stop that succeeds clears both the earlier failure and the link.
  provider->stop();
  EXPECT_FALSE(provider->failed());
  EXPECT_EQ(provider->link(), std::nullopt);
  provider->dispose();
}

TEST(PreviewLinkProvider, PhasesFollowTheProgressStreamUntilDisposed) {
  LinkSource source;
  StreamController<std::string> progress{StreamKind::Broadcast};
  const auto provider = PreviewLinkProviderImpl::make(source.function(), progress.stream());
  // Progress is taken over even when no creation runs, and before add() returns.
  progress.add("connectingRelay");
  EXPECT_EQ(provider->phase(), "connectingRelay");
  // Starting a creation sets the phase back to checkingConnection, which is why that value and not
  // connectingRelay is expected after the dispose.
  const auto created = provider->create();
  provider->dispose();
  progress.add("ready");
  EXPECT_EQ(provider->phase(), "checkingConnection");
  // The creation outlives the dispose: its caller still gets a finished result and is not left
  // waiting.
  source.answer("https://relay.example/p/1");
  EXPECT_TRUE(created.isDone());
}

// Drives the binding with a manual clock and a stream of application states, so a retry runs only
// when frame() moves time on. The two counters show what the binding asked of its screen.
class PreviewLinkLifecycleBindingTest : public test::ManualClockTest {
 protected:
  // The retry runs after the current frame.
  void frame() { advance(std::chrono::milliseconds(1)); }

  // The callbacks point into the fixture. A binding is held by the test body and so is gone before
  // the fixture's members are.
  std::shared_ptr<PreviewLinkLifecycleBinding> bind(PreviewLinkLifecycleBinding::Inputs inputs) {
    return PreviewLinkLifecycleBinding::make({.clock = &clock,
                                              .retry = [this] { ++retries; },
                                              .changed = [this] { ++changes; },
                                              .applicationStates = states.stream()},
                                             inputs);
  }

  StreamController<Qt::ApplicationState> states{StreamKind::Broadcast};
  int retries = 0;
  int changes = 0;
};

TEST_F(PreviewLinkLifecycleBindingTest, AVisibleFailureIsRetriedOncePerActivationOrReturn) {
  // The first inputs count as an activation, so a failure already visible when the binding is made
  // gets its retry without any update().
  const auto binding = bind({.visibleFailure = true, .active = true});
  EXPECT_TRUE(binding->retryPending()) << "the screen holds its failure back until the retry ran";
  EXPECT_EQ(retries, 0) << "the retry waits for the frame";
  frame();
  EXPECT_EQ(retries, 1);
  EXPECT_FALSE(binding->retryPending());

  // The retry failed again: the same activation does not retry twice.
  binding->update({.visibleFailure = true, .active = true});
  frame();
  EXPECT_EQ(retries, 1);

  // The screen left use and came back.
  binding->update({.visibleFailure = true, .active = false});
  frame();
  EXPECT_EQ(retries, 1) << "an inactive screen retries nothing";
  binding->update({.visibleFailure = true, .active = true});
  frame();
  EXPECT_EQ(retries, 2);

  // The application came back to the foreground.
  states.add(Qt::ApplicationInactive);
  // Losing the foreground retries nothing by itself; only the return does.
  frame();
  EXPECT_EQ(retries, 2);
  states.add(Qt::ApplicationActive);
  frame();
  // The inputs did not change since the second retry, so the return of the application alone
  // allowed the third.
  EXPECT_EQ(retries, 3);
  EXPECT_GT(changes, 0);
}

TEST_F(PreviewLinkLifecycleBindingTest, AnInactiveOrHealedScreenIsNotRetried) {
  const auto binding = bind({.visibleFailure = true, .active = false});
  frame();
  // The application becoming active is not enough while the screen itself is inactive.
  states.add(Qt::ApplicationActive);
  frame();
  EXPECT_EQ(retries, 0) << "a binding inactive when the failure shows waits until it is active";
  EXPECT_FALSE(binding->retryPending());

  // Active, but the failure healed before the frame: the pending retry is not made.
  binding->update({.visibleFailure = true, .active = true});
  EXPECT_TRUE(binding->retryPending());
  // Takes back the pending retry before time moves, so the frame below finds nothing to do.
  binding->update({.visibleFailure = false, .active = true});
  frame();
  EXPECT_EQ(retries, 0);
  EXPECT_FALSE(binding->retryPending());

  // A binding that goes before its frame retries nothing.
  auto gone = bind({.visibleFailure = true, .active = true});
  // Drops the only reference the test holds while a retry is pending. The waiting callback must
  // neither keep the binding alive to retry nor reach into it once it is gone.
  gone.reset();
  frame();
  EXPECT_EQ(retries, 0);
}

}  // namespace preview_link_provider_test
}  // namespace trevix
