/*
 * Drives ensurePublished against a scripted host on a manual clock. The hooks expose the fixture's
 * fields, a report stays open until a test ends it by hand, and ending it may mark the capacity as
 * acknowledged. The tests cover finishing at once, joining a report that is already running,
 * starting new ones, and giving up with an error. They depend on waiters resuming as soon as a
 * report completes or the clock advances, because results are checked right afterwards.
 */
#include "agents/usage/provider_capacity_acknowledgement.h"

#include "base/async/future.h"
#include "base/async/timeout.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace trevix {
namespace {

using std::chrono::seconds;
using test::FailsWithCode;

// A host whose reports the test completes by hand; a report acknowledges the capacity when
// `reportsAcknowledge` holds as it completes.
class ProviderCapacityAcknowledgementTest : public test::ManualClockTest {
 protected:
  // The callbacks read the fields when they are called, so a test can change a flag while
  // ensurePublished is still waiting.
  ProviderCapacityAcknowledgement::Hooks hooks() {
    return {
        .clock = &clock,
        .isConnected = [this] { return connected; },
        .isAcknowledged = [this] { return acknowledged; },
        .reportInFlight = [this] { return inFlight.has_value(); },
        .reportStartedAt = [this] { return startedAt; },
        .reportCompleted = [this]() -> std::optional<Future<>> {
          // With offersCompletion off, a report is visibly in flight but gives the caller nothing
          // to await.
          if (!inFlight || !offersCompletion) return std::nullopt;
          return inFlight->future();
        },
        .reportHostState = [this] { return report(); },
    };
  }

  QCoro::Task<void> report() {
    ++reportsStarted;
    // Replaces a completer that is still present, so after a stale report has been passed over,
    // completeReport ends the new one.
    inFlight.emplace();
    startedAt = clock.now();
    // Taken out before suspending, because completeReport empties inFlight while this coroutine
    // waits.
    const Future<> done = inFlight->future();
    co_await done;
  }

  // Ends the report in flight.
  void completeReport() {
    if (reportsAcknowledge) acknowledged = true;
    // Needs a report in flight. The completer is copied out and the fields are cleared before
    // completing, because completion can resume the waiter at once and start the next report;
    // clearing afterwards would wipe that one out.
    Completer<> completer = *inFlight;
    inFlight.reset();
    startedAt.reset();
    completer.complete();
  }

  bool connected = true;
  bool acknowledged = false;
  bool reportsAcknowledge = true;
  bool offersCompletion = true;
  std::optional<Completer<>> inFlight;
  std::optional<Instant> startedAt;
  int reportsStarted = 0;
};

TEST_F(ProviderCapacityAcknowledgementTest, AcknowledgedCapacityFinishesAtOnce) {
  acknowledged = true;
  test::runTask(ProviderCapacityAcknowledgement::ensurePublished(hooks()));
  EXPECT_EQ(reportsStarted, 0);
}

TEST_F(ProviderCapacityAcknowledgementTest, ADisconnectedHostFails) {
  connected = false;
  EXPECT_THAT(ProviderCapacityAcknowledgement::ensurePublished(hooks()),
              FailsWithCode("invalid_state",
                            "This Mac disconnected before provider capacity was published."));
}

TEST_F(ProviderCapacityAcknowledgementTest, AYoungReportInFlightIsJoinedNotRepeated) {
  // Set up by hand instead of through report(), so reportsStarted counts only what ensurePublished
  // starts.
  inFlight.emplace();
  startedAt = clock.now();
  // One second short of the age at which a running report is no longer joined.
  advance(seconds(119));
  const Future<> published = toFuture(ProviderCapacityAcknowledgement::ensurePublished(hooks()));
  EXPECT_FALSE(published.isDone());
  completeReport();
  ASSERT_TRUE(published.isDone());
  EXPECT_FALSE(published.hasError());
  EXPECT_EQ(reportsStarted, 0);
}

TEST_F(ProviderCapacityAcknowledgementTest, AReportRunningFor120SecondsIsNotJoined) {
  inFlight.emplace();
  startedAt = clock.now();
  // The limit is inclusive: at exactly 120 seconds a new report starts beside the old one.
  advance(seconds(120));
  const Future<> published = toFuture(ProviderCapacityAcknowledgement::ensurePublished(hooks()));
  EXPECT_EQ(reportsStarted, 1);
  completeReport();
  ASSERT_TRUE(published.isDone());
  EXPECT_FALSE(published.hasError());
}

TEST_F(ProviderCapacityAcknowledgementTest, AReportWithoutACompletionSignalFails) {
  inFlight.emplace();
  startedAt = clock.now();
  // The report is young enough to join, so the missing completion signal alone causes the failure.
  offersCompletion = false;
  EXPECT_THAT(
      ProviderCapacityAcknowledgement::ensurePublished(hooks()),
      FailsWithCode("invalid_state", "A previous host capacity report is still completing."));
}

TEST_F(ProviderCapacityAcknowledgementTest, ThreeUnacknowledgedReportsFail) {
  reportsAcknowledge = false;
  const Future<> published = toFuture(ProviderCapacityAcknowledgement::ensurePublished(hooks()));
  // Each completion without an acknowledgement sets off the next report, until the third one ends
  // in the error. The assertion also makes sure that a report is open before it is completed.
  for (int report = 1; report <= 3; ++report) {
    ASSERT_EQ(reportsStarted, report);
    completeReport();
  }
  ASSERT_TRUE(published.isDone());
  EXPECT_THAT([&] { std::rethrow_exception(published.error()); },
              test::ThrowsCode("invalid_state",
                               "Provider capacity has not yet been acknowledged by the service."));
  EXPECT_EQ(reportsStarted, 3);
}

TEST_F(ProviderCapacityAcknowledgementTest, AReportThatHangsTimesOutAfter120Seconds) {
  const Future<> published = toFuture(ProviderCapacityAcknowledgement::ensurePublished(hooks()));
  advance(seconds(119));
  EXPECT_FALSE(published.isDone());
  // 119 + 1 seconds reaches the limit, although the host has not ended its report.
  advance(seconds(1));
  ASSERT_TRUE(published.isDone());
  EXPECT_THAT([&] { std::rethrow_exception(published.error()); },
              test::ThrowsCode<TimedOut>("timed_out"));
}

}  // namespace
}  // namespace trevix
