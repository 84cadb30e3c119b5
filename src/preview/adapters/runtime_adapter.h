#pragma once

// What every preview runtime adapter offers the preview runtime service, in the order a run uses
// it: prepare the run's source, start it, wait until it serves its page, apply presentation
// options, bring it to a new revision in place, restart it, stop it. Failures a user or a setup
// step can act on are RuntimeAdapterException; others pass through.
//
// Lifetime: an adapter is stateless towards its callers and keeps its running runtimes by
// instance id; the caller keeps it alive until the tasks it awaits end. Runs on the main loop.

#include "base/time.h"
#include "base/value.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/adapters/runtime_handle.h"

#include <qcoro/qcorotask.h>

#include <string>

namespace trevix {

class RuntimeAdapter {
 public:
  virtual ~RuntimeAdapter() = default;

  // The surface adapter key it serves; the registry files it trimmed and lower-cased.
  virtual std::string adapterKey() const = 0;
  // Before every start and every in-place source update.
  virtual QCoro::Task<void> prepare(RuntimeAdapterContext context) = 0;
  virtual QCoro::Task<RuntimeHandle> start(RuntimeAdapterContext context) = 0;
  virtual QCoro::Task<void> waitUntilReady(RuntimeHandle handle, Duration timeout) = 0;
  // The public address, the viewport and the window that shows it.
  virtual QCoro::Task<void> configure(RuntimeHandle handle, Value options) = 0;
  // To the handle's source revision, without a new process where the runtime can.
  virtual QCoro::Task<void> reload(RuntimeHandle handle) = 0;
  virtual QCoro::Task<RuntimeHandle> restart(RuntimeAdapterContext context,
                                             RuntimeHandle handle) = 0;
  // Nothing for an instance that is not running.
  virtual QCoro::Task<void> stop(RuntimeHandle handle) = 0;
};

}  // namespace trevix
