/*
 * Checks a publisher that sends the latest offered value at most once per second, on a clock the
 * tests move by hand. Offers reach publisherSend, which notes the value and its start time in a
 * shared PublisherWrites and then returns, throws or waits at a gate. Sends start while the clock
 * is advanced, so a test offers, advances, even by 0 ms, and then reads the record. Failures come
 * back through the error callback as text.
 */
#include "agents/turns/foundation_live_output_publisher.h"

#include "base/async/future.h"
#include "base/error.h"
#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using Publisher = FoundationLiveOutputPublisher<std::string>;

// What the fake remote write saw; a send stays in flight until the test opens its gate.
struct PublisherWrites {
  std::vector<std::string> values;
  std::vector<Instant> starts;
  std::vector<std::string> errors;
  std::vector<Completer<>> gates;
  bool holdSends = false;
  bool failSends = false;
};

QCoro::Task<void> publisherSend(std::shared_ptr<PublisherWrites> writes, Clock* clock,
                                std::string value) {
  // Recorded before the failure and the hold, so a send that throws or is still waiting counts as
  // started.
  writes->values.push_back(value);
  writes->starts.push_back(clock->now());
  if (writes->failSends) throw Error("aborted", "The lease's session is not this launch's.");
  if (writes->holdSends) {
    writes->gates.emplace_back();
    // The future is kept in a local because a later send may grow the gates vector and move its
    // elements while this one is suspended.
    const Future<> gate = writes->gates.back().future();
    co_await gate;
  }
}

class FoundationLiveOutputPublisherTest : public test::ManualClockTest {
 protected:
  std::shared_ptr<Publisher> makePublisher() {
    return Publisher::create(
        clock,
        [writes = m_writes, clock = &clock](std::string value) {
          return publisherSend(writes, clock, std::move(value));
        },
        [writes = m_writes](std::exception_ptr error) {
          writes->errors.push_back(describeException(error));
        },
        1s);
  }
  PublisherWrites& writes() { return *m_writes; }

 private:
  std::shared_ptr<PublisherWrites> m_writes = std::make_shared<PublisherWrites>();
};

TEST_F(FoundationLiveOutputPublisherTest, SendsTheFirstValueAtOnceAndTheLatestOncePerSecond) {
  const Instant start = clock.now();
  const auto publisher = makePublisher();
  publisher->offer("v0");
  EXPECT_TRUE(writes().values.empty());  // never inside the call that offers
  advance(0ms);
  ASSERT_EQ(writes().values, std::vector<std::string>{"v0"});
  for (int i = 1; i < 20; ++i) {
    advance(50ms);
    publisher->offer("v" + std::to_string(i));
  }
  // 950 ms have passed: the next send waits for the interval.
  EXPECT_EQ(writes().values.size(), 1u);
  advance(50ms);
  EXPECT_EQ(writes().values, (std::vector<std::string>{"v0", "v19"}));
  // 19 steps of 50 ms plus one more make 1000 ms, counted from the first send and not from the
  // latest offer.
  EXPECT_EQ(writes().starts.back() - start, Duration(1s));
  advance(5s);
  EXPECT_EQ(writes().values.size(), 2u);  // nothing new, nothing sent
}

TEST_F(FoundationLiveOutputPublisherTest, KeepsOneSendInFlightAndCollapsesWhatArrivesMeanwhile) {
  writes().holdSends = true;
  const auto publisher = makePublisher();
  publisher->offer("a");
  advance(0ms);
  publisher->offer("b");
  publisher->offer("c");
  advance(3s);
  ASSERT_EQ(writes().values, std::vector<std::string>{"a"});
  EXPECT_TRUE(publisher->isSending());
  writes().gates[0].complete();  // the interval has long passed: the next send starts at once
  advance(0ms);
  EXPECT_EQ(writes().values, (std::vector<std::string>{"a", "c"}));
  // Lets the second send finish instead of leaving it suspended when the test ends.
  writes().gates[1].complete();
}

TEST_F(FoundationLiveOutputPublisherTest, ReportsFailedSendsAndStopsAfterDispose) {
  writes().failSends = true;
  const auto publisher = makePublisher();
  publisher->offer("a");
  advance(0ms);
  ASSERT_EQ(writes().errors.size(), 1u);
  EXPECT_NE(writes().errors[0].find("aborted"), std::string::npos);
  publisher->offer("b");
  advance(1s);
  EXPECT_EQ(writes().values, (std::vector<std::string>{"a", "b"}));
  // b has just been sent, so c is still waiting for the interval when dispose drops it.
  publisher->offer("c");
  publisher->dispose();
  publisher->offer("d");
  advance(5s);
  EXPECT_EQ(writes().values.size(), 2u);
}

}  // namespace
}  // namespace trevix
