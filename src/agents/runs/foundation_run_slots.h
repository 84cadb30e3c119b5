#pragma once

// What the run scheduler keeps of each run it has seen, one slot per run: the executor that
// runs it now and the observation that feeds it, when it may be claimed again, its integration
// retries and pending local integration, the lease no running executor looks after, the
// hand-off to another provider, and the reviews and retired controls already settled. A slot
// that keeps nothing is dropped by prune().
//
// Lifetime: a value of the scheduler, on the engine's event loop. A reference to a slot is never
// held across a suspension: a pass may prune it meanwhile.

#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "gateway/core/rivu_run_lease.h"
#include "gateway/host/rivu_host_gateway.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class FoundationActiveRunExecutor;

struct FoundationRunSlot {
  struct Control {
    std::weak_ptr<FoundationActiveRunExecutor> executor;
    StreamSubscription subscription;
  };

  // While an executor of this launch runs the run, and the observation of the run's document
  // that carries a member's control to it.
  std::shared_ptr<FoundationActiveRunExecutor> executor;
  std::optional<Control> control;
  // Claiming: not before this time; not while the run's dependency signal is this one; the
  // backend refused the claim for a failed precondition.
  std::optional<Instant> claimRetryAt;
  std::optional<std::string> blockedSignal;
  bool preconditionRefused = false;
  // The integration retries made under the signal they were made for.
  int integrationRetryAttempts = 0;
  std::optional<std::string> integrationRetrySignal;
  // The pending local integration last handed to the recovery service; held back by a broken
  // pending record (its own, or one of its repository's).
  std::optional<std::string> pendingIntegrationSignature;
  bool heldBackForRecovery = false;
  // A lease no running executor looks after: claimed for a run that never started, or held by an
  // ended executor whose integration recovery still needs settling; what its last release
  // attempt saw, when to try again, its transient failures and the fences whose lasting failure
  // was logged (each once).
  std::optional<RivuRunLease> retainedLease;
  // A retained lease of a run stopped while the backend could not be reached: the failure to
  // report for it, else it goes back to the queue with the reason of a lost connection.
  bool retainedAfterOutage = false;
  std::optional<RivuRunFailure> retainedFailure;
  std::shared_ptr<FoundationActiveRunExecutor> retainedExecutor;
  std::optional<std::string> retainedLeaseSignature;
  std::optional<Instant> retainedLeaseRetryAt;
  int retainedLeaseFailures = 0;
  std::set<std::int64_t> loggedLeaseFailures;
  // The hand-off to another provider in flight, and the reason it keeps for a retry.
  std::optional<Future<>> providerHandoff;
  std::optional<std::string> providerUnavailableReason;
  // Reviews already reconciled (run, candidate and main revision) and the retired control last
  // settled.
  std::set<std::string> reconciledReviewKeys;
  std::optional<std::string> settledRetiredControl;

  bool idle() const;
};

class FoundationRunSlots {
 public:
  using Map = std::map<std::string, FoundationRunSlot>;

  // The run's slot, made when missing.
  FoundationRunSlot& slot(const std::string& runId) { return m_slots[runId]; }
  // The run's slot, or null.
  FoundationRunSlot* find(const std::string& runId);
  const FoundationRunSlot* find(const std::string& runId) const;
  bool isActive(const std::string& runId) const;
  std::size_t activeCount() const;
  std::vector<std::shared_ptr<FoundationActiveRunExecutor>> activeSnapshot() const;
  std::map<std::string, std::shared_ptr<FoundationActiveRunExecutor>> activeExecutors() const;
  std::map<std::string, RivuRunLease> retainedLeases() const;
  void prune();

  // In the order of the run ids.
  Map::iterator begin() { return m_slots.begin(); }
  Map::iterator end() { return m_slots.end(); }
  Map::const_iterator begin() const { return m_slots.begin(); }
  Map::const_iterator end() const { return m_slots.end(); }

 private:
  Map m_slots;
};

}  // namespace trevix
