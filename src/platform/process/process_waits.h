#pragma once

// Bounded waits for a started program, on the clock. The process must outlive the wait.

#include "base/time.h"

#include <qcoro/qcorotask.h>

namespace trevix {

class ChildProcess;
class Clock;

// True when the process exited within `limit`.
QCoro::Task<bool> waitForProcessExit(Clock& clock, ChildProcess* process, Duration limit);
// True when the process exited and both its output streams ended within `limit`.
QCoro::Task<bool> waitForProcessCompletion(Clock& clock, ChildProcess* process, Duration limit);

}  // namespace trevix
