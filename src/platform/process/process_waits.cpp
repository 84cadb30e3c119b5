/*
 * Turns a child's signals into yes-or-no answers: each wait returns at once when its condition
 * already holds, and otherwise a process signal and a clock timer both try to complete one result.
 */
#include "platform/process/process_waits.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "platform/process/child_process.h"

namespace trevix {

QCoro::Task<bool> waitForProcessExit(Clock& clock, ChildProcess* process, Duration limit) {
  if (process->hasExited()) co_return true;
  Completer<bool> done;
  QObject::connect(process, &ChildProcess::exited, process, [done] { done.tryComplete(true); });
  const auto timer = clock.singleShot(limit, [done] { done.tryComplete(false); });
  co_return co_await done.future();
}

QCoro::Task<bool> waitForProcessCompletion(Clock& clock, ChildProcess* process, Duration limit) {
  if (process->isComplete()) co_return true;
  Completer<bool> done;
  // The exit and the end of each stream can come separately, so a state change alone proves
  // nothing and completeness is tested again.
  QObject::connect(process, &ChildProcess::stateChanged, process, [process, done] {
    if (process->isComplete()) done.tryComplete(true);
  });
  const auto timer = clock.singleShot(limit, [done] { done.tryComplete(false); });
  co_return co_await done.future();
}

}  // namespace trevix
