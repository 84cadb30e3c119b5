#pragma once

// The work policy of the organization bound in project setup, as the agent session holds it.
// The host coordination feature implements it. Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

namespace trevix {

class WorkPolicyController {
 public:
  virtual ~WorkPolicyController() = default;
  // Completes once automatic merging is settled as far as the organization's consent allows;
  // concurrent callers share one preparation. It never gives the consent itself: only a user's
  // explicit acceptance does.
  virtual QCoro::Task<void> ensureAutomaticMerging() = 0;
};

}  // namespace trevix
