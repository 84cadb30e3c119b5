/*
 * Runs a program under a bash wrapper and takes both down again. start() passes the application's
 * process id and the command line to the script, which runs the command as a background job in its
 * own group, waits for it, ends what is left of the group and exits with its status.
 * terminateTree() works from outside: SIGTERM over the process tree, a bounded wait, SIGKILL, a
 * second wait and a last kill round. The script's own cleanup polls 20 times at 0.1 seconds, about
 * two seconds, which fits into the six of kTerminateWait.
 */
#include "platform/process/rivu_parent_watched_process.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_owned_process_tree.h"
#include "platform/paths/rivu_path_safety.h"

#include <unistd.h>
#include <csignal>

namespace trevix {

namespace {

// bash, not /bin/sh: dash's "set -m" makes no process group without a terminal. The wrapper's
// own stderr goes to /dev/null (job-control notices would otherwise reach the child's caller);
// the child keeps the original one on fd 3. The watcher's output is detached so that it never
// holds the caller's pipes.
constexpr const char* kWrapperScript = R"script(exec 3>&2 2>/dev/null
trevix_parent_pid=$1
shift
set -m
"$@" <&0 2>&3 3>&- &
trevix_child_pid=$!
trevix_terminate_child() {
  kill -TERM -- "-$trevix_child_pid" 2>/dev/null
  trevix_terminate_attempt=0
  while kill -0 -- "-$trevix_child_pid" 2>/dev/null && [ "$trevix_terminate_attempt" -lt 20 ]; do
    sleep 0.1
    trevix_terminate_attempt=$((trevix_terminate_attempt + 1))
  done
  kill -KILL -- "-$trevix_child_pid" 2>/dev/null
}
trap trevix_terminate_child HUP INT TERM
(
  while kill -0 "$trevix_parent_pid" 2>/dev/null; do sleep 1; done
  kill -TERM -- "-$trevix_child_pid" 2>/dev/null || exit 0
  sleep 3
  kill -KILL -- "-$trevix_child_pid" 2>/dev/null
) </dev/null >/dev/null 2>&1 3>&- &
trevix_watch_pid=$!
wait "$trevix_child_pid"
trevix_status=$?
if kill -0 "$trevix_child_pid" 2>/dev/null; then
  wait "$trevix_child_pid"
  trevix_status=$?
fi
trevix_terminate_child
kill -TERM -- "-$trevix_watch_pid" 2>/dev/null || kill -TERM "$trevix_watch_pid" 2>/dev/null
wait "$trevix_watch_pid" 2>/dev/null
trap - HUP INT TERM
exit "$trevix_status"
)script";

// Completes true when the process exits within `limit`, false otherwise.
QCoro::Task<bool> waitForExit(Clock& clock, ChildProcess* process, Duration limit) {
  // An exit from before the connection below would go unnoticed, and the wait would last the whole
  // limit and answer false.
  if (process->hasExited()) co_return true;
  Completer<bool> done;
  QObject::connect(process, &ChildProcess::exited, process, [done] { done.tryComplete(true); });
  const auto timer = clock.singleShot(limit, [done] { done.tryComplete(false); });
  co_return co_await done.future();
}

}  // namespace

RivuParentWatchedProcess::RivuParentWatchedProcess(Clock& clock, ProcessTable& processTable)
    : m_clock(clock), m_processTable(processTable) {}

const char* RivuParentWatchedProcess::wrapperScript() {
  return kWrapperScript;
}

QCoro::Task<ChildProcessHandle> RivuParentWatchedProcess::start(std::string executable,
                                                                std::vector<std::string> arguments,
                                                                StartOptions options) {
  ChildProcess::Options spawn;
  spawn.executable = "/bin/bash";
  // After "-c" and the script, bash takes the next word as $0, so the process id is $1 and, after
  // the script's shift, "$@" is exactly the executable and its arguments. They need no quoting,
  // since they never become script text.
  spawn.arguments = {"-c", kWrapperScript, kScriptName, std::to_string(::getpid()),
                     RivuPathSafety::requireProcessArgument(executable)};
  for (const std::string& argument : arguments) {
    spawn.arguments.push_back(RivuPathSafety::requireProcessArgument(argument));
  }
  if (options.environment) {
    spawn.environment.assign(options.environment->begin(), options.environment->end());
  }
  spawn.includeParentEnvironment = options.includeParentEnvironment;
  spawn.workingDirectory = options.workingDirectory;
  // The script hands its standard input on with "<&0", so what the caller writes to this pipe
  // reaches the child.
  spawn.standardInputPipe = true;
  // This reaches the wrapper, whose TERM trap ends the child's group without waiting for the
  // watcher's next one-second check.
  spawn.parentDeathSignal = SIGTERM;
  co_return ChildProcess::start(spawn);
}

QCoro::Task<void> RivuParentWatchedProcess::terminateTree(ChildProcess* process) {
  Clock& clock = m_clock;
  // No group function is passed, so the tree's group signals do nothing here; descendants are
  // reached through the process table.
  RivuOwnedProcessTree tree(process->pid(), m_processTable,
                            [process](int signal) { return process->sendSignal(signal); });
  // C++ does not allow co_await in a catch handler, so a failure is kept here and rethrown after
  // the last kill round.
  std::exception_ptr failure;
  try {
    co_await tree.interrupt();
    if (!co_await waitForExit(clock, process, kTerminateWait)) {
      co_await tree.killRemaining();
      // When the listing failed, nothing was recorded and killRemaining() had no process to kill,
      // so the wrapper gets its SIGKILL directly.
      process->sendSignal(SIGKILL);
      if (!co_await waitForExit(clock, process, kKillWait)) {
        failure = std::make_exception_ptr(
            Error("process_termination_timed_out",
                  "The watched process did not exit within two seconds of SIGKILL."));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Also needed after a timely exit: a descendant that ignored SIGTERM can outlive the wrapper.
  co_await tree.killRemaining();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevix
