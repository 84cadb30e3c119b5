#pragma once

// What the program does on quit for the library's host side: it asks the engine's host-lifecycle
// handler to prepare for termination (checkpoint, release and end the agents' work), waits for
// the answer at most 12 s, then ends the process groups of the agent programs that are still
// there, whatever the answer was.
//
// Lifetime: one per program, made by main() over the engine's channel hub; the hub, the clock and
// the process table must outlive every call. Runs on the application's event loop.

#include "base/clock.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

namespace trevix {

class ChannelHub;
class ProcessTable;

class HostLifecycleHook {
 public:
  static constexpr const char* kChannel = "velmora/host_lifecycle";
  static constexpr const char* kPrepareForTermination = "prepareForTermination";
  static constexpr Duration kPreparationLimit = std::chrono::seconds(12);

  // Ends the agent programs' process groups; never fails.
  using EndProcessGroups = std::function<QCoro::Task<void>()>;

  // `endProcessGroups` defaults to signalling this process's children through `table`.
  HostLifecycleHook(std::shared_ptr<ChannelHub> channels, Clock& clock, ProcessTable& table,
                    EndProcessGroups endProcessGroups = nullptr);

  // Calls `method` on the library's handler and gives its answer. A method the handler does not
  // know fails with a ChannelError "not_implemented" carrying the handler's sentence.
  QCoro::Task<Value> call(std::string method);

  // The quit sequence. True when the library answered in time; never fails.
  QCoro::Task<bool> prepareForQuit();

  // SIGTERM to every child of this process: each agent program runs under a wrapper that ends
  // its own process group on SIGTERM.
  static QCoro::Task<void> terminateChildProcessGroups(ProcessTable& table);

 private:
  std::shared_ptr<ChannelHub> m_channels;
  Clock& m_clock;
  EndProcessGroups m_endProcessGroups;
};

}  // namespace trevix
