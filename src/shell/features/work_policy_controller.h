#pragma once

// The work policy of the organization bound in project setup, as the agent session holds it.
// The host coordination feature implements it. Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

namespace trevix {

class WorkPolicyController {
 public:
  virtual ~WorkPolicyController() = default;
  // Completes once the organization's automatic-merging consent has been prepared; concurrent
  // callers share one preparation.
  virtual QCoro::Task<void> ensureAutomaticMerging() = 0;
};

}  // namespace trevix
