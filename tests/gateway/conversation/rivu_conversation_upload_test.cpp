/*
 * Checks the watchdog around an attachment upload: it gives up after thirty seconds without new
 * bytes, lets a slow but steady upload run on, and settles with whichever outcome comes first. A
 * scripted upload supplies progress and result while the fixture's clock is moved by hand, so no
 * test waits in real time. Each test starts the watch, drives the upload and the clock, and then
 * reads the outcome; leftover timers and listeners are counted as well.
 */
#include "gateway/conversation/rivu_conversation_upload.h"

#include "backend/api/backend_error.h"
#include "backend/api/storage_metadata.h"
#include "backend/api/upload_task.h"
#include "base/async/timeout.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

constexpr const char* kStalled =
    "The attachment upload stopped making progress. Retry the message.";

// An upload whose progress and outcome the test decides; a storage server cannot be made to stall.
class ScriptedUpload : public UploadTask {
 public:
  Stream<UploadProgress> progress() const override { return m_progress.stream(); }
  UploadProgress snapshot() const override { return m_latest; }
  Future<StorageMetadata> completion() const override { return m_outcome.future(); }
  // Settles the upload with "cancelled" unless it already has an outcome, and returns whether it
  // did. When the watchdog cancels, the waiting caller must still get "timed_out" and not this
  // error.
  bool cancel() override {
    ++cancels;
    return m_outcome.tryCompleteError(
        std::make_exception_ptr(BackendError("cancelled", "The upload was cancelled.")));
  }

  // The snapshot is updated before the event goes out, so a listener that asks for snapshot() sees
  // the same byte count.
  void report(std::int64_t bytes) {
    m_latest.bytesTransferred = bytes;
    m_progress.add(m_latest);
  }
  void succeed() { m_outcome.tryComplete(StorageMetadata{}); }
  void fail(std::string code) {
    m_outcome.tryCompleteError(std::make_exception_ptr(BackendError(code, "Refused.")));
  }
  bool listened() const { return m_progress.hasListener(); }

  int cancels = 0;

 private:
  StreamController<UploadProgress> m_progress{StreamKind::Broadcast};
  Completer<StorageMetadata> m_outcome;
  UploadProgress m_latest;
};

class ConversationUploadTest : public test::ManualClockTest {
 protected:
  Future<void> start() { return toFuture(RivuConversationUpload::complete(upload, clock)); }
  // Moving the clock makes timers due; the flush lets the work they set off run before the test
  // looks.
  void step(Duration by) {
    advance(by);
    flushEvents();
  }
  // Wraps the future in a task for the matchers. The future is taken by value, so it lives in the
  // coroutine for as long as that is suspended.
  static QCoro::Task<void> outcomeOf(Future<void> future) { co_await future; }

  std::shared_ptr<ScriptedUpload> upload = std::make_shared<ScriptedUpload>();
};

TEST_F(ConversationUploadTest, AnUploadStuckAtOneByteCountStallsAfterThirtySeconds) {
  Future<void> result = start();
  upload->report(100);
  flushEvents();
  // Twenty-nine one-second steps stay below the limit. The repeated reports of 100 bytes do not
  // restart the wait, so the thirtieth second ends it.
  for (int i = 0; i < 29; ++i) {
    step(std::chrono::seconds(1));
    upload->report(100);  // snapshots keep coming, without new bytes
  }
  flushEvents();
  EXPECT_FALSE(result.isDone());
  step(std::chrono::seconds(1));
  EXPECT_THAT(outcomeOf(result), FailsWithCode("timed_out", kStalled));
  EXPECT_EQ(upload->cancels, 1);
  // Neither a timer nor a progress listener may outlive the result.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
  EXPECT_FALSE(upload->listened());
}

TEST_F(ConversationUploadTest, ASlowSteadyUploadNeverTimesOut) {
  Future<void> result = start();
  // A hundred gaps of 25 seconds make 2500 seconds in all. Each report brings one more byte within
  // the thirty seconds, and that is enough to go on.
  for (int i = 1; i <= 100; ++i) {
    step(std::chrono::seconds(25));
    upload->report(i);
    flushEvents();
  }
  upload->succeed();
  runTask(outcomeOf(result));
  EXPECT_EQ(upload->cancels, 0);
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
  EXPECT_FALSE(upload->listened());
}

TEST_F(ConversationUploadTest, TheFirstOutcomeWins) {
  // A completion after the watchdog fired still reports the stall.
  Future<void> stalled = start();
  flushEvents();
  // No byte was ever reported here: the wait counts from the start, not from the first progress.
  step(RivuConversationUpload::kStallTimeout);
  upload->succeed();
  EXPECT_THAT(outcomeOf(stalled), FailsWithCode("timed_out", kStalled));

  // The upload's own failure passes unchanged.
  upload = std::make_shared<ScriptedUpload>();
  // start() reads the member, so it now watches the new upload.
  Future<void> refused = start();
  upload->fail("permission-denied");
  // The error type is checked along with the code: it arrives as the BackendError it was, not
  // wrapped in another exception.
  EXPECT_THAT(outcomeOf(refused), FailsWithCode<BackendError>("permission-denied"));
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace trevix
