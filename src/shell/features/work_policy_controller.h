#pragma once

// The work policy of the organization bound in project setup, as the agent session holds it.
// The host coordination feature implements it. Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace trevix {

class WorkPolicyController {
 public:
  virtual ~WorkPolicyController() = default;
  // Completes once automatic merging is settled as far as the organization's consent allows;
  // concurrent callers share one preparation. It never gives the consent itself: only a user's
  // explicit acceptance does.
  virtual QCoro::Task<void> ensureAutomaticMerging() = 0;
  // The consent version a user has to accept before work merges automatically: the one the
  // organization requires, while it has no current consent; none once it has one. Waits for the
  // organization's first policy.
  virtual QCoro::Task<std::optional<std::string>> consentToAsk() = 0;
  // A user's explicit acceptance of the consent version shown to them.
  virtual QCoro::Task<void> acceptConsent(std::string consentVersionShown) = 0;
};

}  // namespace trevix
