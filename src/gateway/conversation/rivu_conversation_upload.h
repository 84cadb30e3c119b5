#pragma once

// The watchdog of one attachment upload: fails it when no new bytes arrived for 30 s, however
// long an upload that keeps progressing takes.
//
// Lifetime: complete() holds the task, its progress subscription and the watchdog timer in its
// own frame; all end when the result is settled. The clock must outlive the call. Runs on the
// event loop.

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace trevix {

class Clock;
class UploadTask;

class RivuConversationUpload {
 public:
  static constexpr std::chrono::seconds kStallTimeout{30};

  // Completes when the upload succeeds; fails with the upload's (or its progress stream's) own
  // error, or with TimedOut "The attachment upload stopped making progress. Retry the message."
  // after a stall, in which case the upload is cancelled.
  static QCoro::Task<void> complete(std::shared_ptr<UploadTask> task, Clock& clock);
};

}  // namespace trevix
