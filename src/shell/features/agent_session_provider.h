#pragma once

// The agent session of one account: host liveness, the local message ingress, synchronisation,
// and the switch that turns hosting on this machine on and off. The host coordination feature
// implements it; the account bindings own it and dispose it with the account. Runs on the
// engine's event loop; tasks it hands out do not keep it alive.

#include "base/async/listenable.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace trevix {

class AgentAvailabilityProvider;
class HostCoordinatorControl;
class WorkPolicyController;

class AgentSessionProvider : public Listenable {
 public:
  virtual void start() = 0;
  // False until the hosts provider enabled hosting and the coordinator confirmed it.
  virtual bool isHosting() const = 0;
  // Null in a process that may not run local work.
  virtual std::shared_ptr<HostCoordinatorControl> coordinator() const = 0;
  virtual std::shared_ptr<AgentAvailabilityProvider> availability() const = 0;
  // The work policy of the organization bound in project setup; none until one is bound, and
  // replaced (with a notification) when it changes.
  virtual std::shared_ptr<WorkPolicyController> workPolicy() const = 0;
  virtual QCoro::Task<void> setHostingEnabled(bool enabled) = 0;
  // Asks the coordinator only while hosting is on.
  virtual QCoro::Task<void> refreshRepositoryCapabilities() = 0;
  // Disposes its controllers and the coordinator.
  virtual void dispose() = 0;
};

}  // namespace trevix
