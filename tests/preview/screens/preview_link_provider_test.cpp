// The preview link provider: one shared creation, refreshes chained after it, stops that wait
// for nothing while busy, and the failure text kept beside an older link.

#include "base/error.h"
#include "preview/screens/preview_link_provider_impl.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace trevix {
namespace preview_link_provider_test {

// The link function: each call waits until the test answers it.
struct LinkSource {
  std::deque<Completer<std::string>> calls;
  int count = 0;

  PreviewLinkProviderImpl::LinkFunction function() {
    return [this]() -> QCoro::Task<std::string> {
      ++count;
      calls.emplace_back();
      const Future<std::string> answer = calls.back().future();
      co_return co_await answer;
    };
  }
  void answer(std::string link) {
    Completer<std::string> next = calls.front();
    calls.pop_front();
    next.complete(std::move(link));
  }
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
  const auto second = provider->create();
  const auto third = provider->create();
  EXPECT_EQ(source.count, 1);
  EXPECT_TRUE(provider->busy());
  EXPECT_EQ(provider->phase(), "checkingConnection");
  source.answer("https://relay.example/p/1");
  for (const auto& created : {first, second, third}) {
    ASSERT_TRUE(created.isDone());
    EXPECT_EQ(created.result(), "https://relay.example/p/1");
  }
  EXPECT_FALSE(provider->busy());
  EXPECT_GE(notified, 2);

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
  const auto refresh = provider->create(true);
  EXPECT_EQ(source.count, 1) << "the refresh waits for the running creation";
  const auto joined = provider->create();
  const auto joinedRefresh = provider->create(true);
  EXPECT_TRUE(joined == refresh);
  EXPECT_TRUE(joinedRefresh == refresh);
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
  const auto refresh = provider->create(true);
  source.fail("The relay stopped.");
  ASSERT_TRUE(refresh.isDone());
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
  EXPECT_TRUE(provider->stop().isDone());
  EXPECT_EQ(stops, 0);
  source.answer("https://relay.example/p/1");

  EXPECT_TRUE(provider->stop().isDone());
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(provider->failed());
  EXPECT_EQ(provider->link(), "https://relay.example/p/1");
  failStop = false;
  provider->stop();
  EXPECT_FALSE(provider->failed());
  EXPECT_EQ(provider->link(), std::nullopt);
  provider->dispose();
}

TEST(PreviewLinkProvider, PhasesFollowTheProgressStreamUntilDisposed) {
  LinkSource source;
  StreamController<std::string> progress{StreamKind::Broadcast};
  const auto provider = PreviewLinkProviderImpl::make(source.function(), progress.stream());
  progress.add("connectingRelay");
  EXPECT_EQ(provider->phase(), "connectingRelay");
  const auto created = provider->create();
  provider->dispose();
  progress.add("ready");
  EXPECT_EQ(provider->phase(), "checkingConnection");
  source.answer("https://relay.example/p/1");
  EXPECT_TRUE(created.isDone());
}

}  // namespace preview_link_provider_test
}  // namespace trevix
