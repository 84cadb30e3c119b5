/*
 * Waits for an attachment upload to settle while a timer, replaced whenever the transferred byte
 * count grows, limits how long it may stand still. Callbacks for the timer, the progress stream
 * and the task share one completer, and the first to settle it decides the result. The coroutine
 * then drops the timer and the subscription before it returns or rethrows.
 */
#include "gateway/conversation/rivu_conversation_upload.h"

#include "backend/api/storage_metadata.h"
#include "backend/api/upload_task.h"
#include "base/async/future.h"
#include "base/async/timeout.h"
#include "base/clock.h"

#include <cstdint>
#include <utility>

namespace trevix {

QCoro::Task<void> RivuConversationUpload::complete(std::shared_ptr<UploadTask> task, Clock& clock) {
  // The timer, the progress listener and the task's completion race; the first outcome wins.
  Completer<void> outcome;
  std::unique_ptr<Timer> watchdog;
  auto bytesSeen = std::make_shared<std::int64_t>(0);
  const auto arm = [&clock, outcome, task]() {
    return clock.singleShot(kStallTimeout, [outcome, task] {
      if (!outcome.tryCompleteError(std::make_exception_ptr(
              TimedOut(kStallTimeout,
                       "The attachment upload stopped making progress. Retry the message.")))) {
        return;
      }
      task->cancel();  // however the cancellation ends, the stall is what is reported
    });
  };
  watchdog = arm();
  auto* watchdogSlot = &watchdog;
  StreamSubscription progress = task->progress().listen(
      [outcome, bytesSeen, watchdogSlot, arm](const UploadProgress& snapshot) {
        // Only a count above the highest one seen re-arms the timer: after 100 bytes, a snapshot
        // of 100 or 80 changes nothing, so repeated reports cannot hide a stall.
        if (outcome.future().isDone() || snapshot.bytesTransferred <= *bytesSeen) return;
        *bytesSeen = snapshot.bytesTransferred;
        *watchdogSlot = arm();
      },
      [outcome](std::exception_ptr error) { outcome.tryCompleteError(std::move(error)); });
  task->completion().whenDone([outcome, completion = task->completion()] {
    if (completion.hasError()) {
      outcome.tryCompleteError(completion.error());
    } else {
      outcome.tryComplete();
    }
  });
  // The error is carried out of the catch block so that both outcomes pass through the same
  // release of timer and subscription.
  std::exception_ptr failed;
  try {
    co_await outcome.future();
  } catch (...) {
    failed = std::current_exception();
  }
  watchdog.reset();
  progress.cancel();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace trevix
