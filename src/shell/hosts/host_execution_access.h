#pragma once

// The hosts feature's view of local hosting: whether this process can host at all, whether it
// hosts now, this machine's install id, and the switch. The host execution adapters implement it.
// Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

#include <string>

namespace trevix {

class HostExecutionAccess {
 public:
  virtual ~HostExecutionAccess() = default;

  virtual bool supported() const = 0;
  virtual bool running() const = 0;
  virtual QCoro::Task<std::string> resolveInstallId() = 0;
  // Completes once the change is carried out; throws otherwise.
  virtual QCoro::Task<void> setEnabled(bool enabled) = 0;
};

}  // namespace trevix
