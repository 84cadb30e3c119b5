#pragma once

// What the worker's tools do on its ticket run: the outcome it declares and the delivery action
// ids it names, the readiness of its lane (its preview declaration), the project's new ticket
// proposals and ticket controls under the run lease, and the project configuration change the
// run owns.
//
// Lifetime: a family of its executor, owned by it and referring back to it. Its tasks keep the
// executor alive until they end (tasks their callers await); the hooks it hands to a worker
// thread's tool handler hold the executor weakly. Runs on the engine's event loop.

#include "agents/runs/foundation_worker_outcome.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class FoundationActiveRunExecutor;
class RivuRepositoryLaneDescriptor;

class FoundationRunWorkerActions {
 public:
  explicit FoundationRunWorkerActions(FoundationActiveRunExecutor& executor);

  // The hooks of a worker thread's tool handler, wired to the executor (held weakly).
  FoundationWorkerTools::Hooks workerToolHooks();
  // Records the worker's declared outcome; the state error "This source execution is stopped;
  // no outcome was accepted." once the run is stopping or finished.
  void acceptOutcome(FoundationWorkerOutcome outcome);
  // Every id must name an action of the run's committed delivery catalog: the state error
  // "Source work is not prepared." before preparation, else one naming the unknown ids.
  void validateRequiredDeliveryActionIds(const std::vector<std::string>& ids) const;
  // The lane's preview manifest must be valid before the worker may report ready or a
  // candidate is validated: an invalid one fails with "candidate_source_invalid" and the repair
  // it needs; a lane without one passes.
  QCoro::Task<void> validatePreviewDeclaration(RivuRepositoryLaneDescriptor lane);
  // The worker's new ticket proposal, or its steering of a ticket (through the ticket control).
  QCoro::Task<Value> applyProjectTicketAction(Value arguments);
  // The worker's control of a ticket (or discard of a proposal) under the run lease, keyed by
  // the run, its source scope revision and the request, so a repeat is one request.
  QCoro::Task<Value> controlProjectTicket(Value arguments);
  // The project configuration change the run still owes: nothing without the grant, once one
  // was applied, or while publication conflicts are resolved; else the last rejection, or the
  // change the accepted scope names.
  std::optional<std::string> projectConfigurationBlocker() const;

 private:
  // The configuration tool's hooks, with the grant and the services it needs.
  void addConfigurationHooks(FoundationWorkerTools::Hooks& hooks);

  FoundationActiveRunExecutor& m_executor;
};

}  // namespace trevix
