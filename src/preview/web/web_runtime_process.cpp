/*
 * Waits for a child process to exit and ends one in growing steps of force. Ending asks the
 * wrapper to terminate, kills the remaining process tree if it does not exit in time, then gives
 * the output a bounded time to finish.
 */
#include "preview/web/web_runtime_process.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "platform/process/child_process.h"
#include "platform/process/process_waits.h"
#include "platform/process/rivu_owned_process_tree.h"

#include <csignal>
#include <memory>

namespace trevix {

QCoro::Task<WebRuntimeProcess::WaitEnd> WebRuntimeProcess::waitForExit(Clock& clock,
                                                                       ChildProcess* process,
                                                                       Duration limit,
                                                                       WebRuntimeStopSignal stop) {
  // An exit that already happened emits no further signal, so it has to be caught before
  // connecting.
  if (process->hasExited()) co_return WaitEnd::Exited;
  // Exit, limit and stop race for one result: the first tryComplete counts and later ones change
  // nothing. The callbacks hold copies of the completer, so a stop that comes after the wait is
  // harmless.
  Completer<WaitEnd> done;
  // Disconnected when the wait ends: the process may live on for other waits.
  const QMetaObject::Connection exited = QObject::connect(
      process, &ChildProcess::exited, process, [done] { done.tryComplete(WaitEnd::Exited); });
  const std::unique_ptr<Timer> timer =
      clock.singleShot(limit, [done] { done.tryComplete(WaitEnd::TimedOut); });
  if (stop) stop->whenDone([done] { done.tryComplete(WaitEnd::Stopped); });
  const WaitEnd end = co_await done.future();
  QObject::disconnect(exited);
  co_return end;
}

QCoro::Task<void> WebRuntimeProcess::awaitOutputEnd(Clock& clock, ChildProcess* process) {
  if (!co_await waitForProcessCompletion(clock, process, kOutputGrace)) {
    process->closeOutputStreams();
  }
}

QCoro::Task<void> WebRuntimeProcess::end(Clock& clock, ProcessTable& table,
                                         ChildProcess* process) {
  if (!process->hasExited()) {
    process->sendSignal(SIGTERM);
    if (!co_await waitForProcessExit(clock, process, kTerminateGrace)) {
      RivuOwnedProcessTree tree(process->pid(), table,
                                [process](int signal) { return process->sendSignal(signal); });
      // Descendants go first and the wrapper last.
      co_await tree.interrupt();
      co_await tree.killRemaining();
      process->sendSignal(SIGKILL);
      // The result is not looked at: after 3 s more the output is dealt with either way.
      co_await waitForProcessExit(clock, process, kTerminateGrace);
    }
  }
  co_await awaitOutputEnd(clock, process);
}

}  // namespace trevix
