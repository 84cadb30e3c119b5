#pragma once

#include "base/time.h"

#include <qcoro/qcorotask.h>

namespace trevix {

class ChildProcess;
class Clock;

// True when the process exited within `limit` on the clock. The process must outlive the wait.
QCoro::Task<bool> waitForProcessExit(Clock& clock, ChildProcess* process, Duration limit);
// True when the process exited and both its output streams ended within `limit`.
QCoro::Task<bool> waitForProcessCompletion(Clock& clock, ChildProcess* process, Duration limit);

}  // namespace trevix
