#pragma once

// What a runtime adapter's start gives back for one running web preview runtime: which instance
// and adapter, the source revision it serves, when it started, the loopback address clients
// open, the started process and its exit code once it ends.

#include "base/async/future.h"
#include "base/time.h"

#include <string>

namespace trevix {

struct RuntimeHandle {
  std::string instanceId{};
  std::string adapterKey{};
  // The runtime service copies the handle with another revision before a reload.
  std::string sourceRevision{};
  Instant startedAt{};
  // The loopback gateway's address when the run has one, else the runtime's own.
  std::string localUri{};
  // The decimal process id of the watching shell that runs the runtime.
  std::string processId{};
  // Completes with that process's exit code.
  Future<int> exitCode{};
};

}  // namespace trevix
