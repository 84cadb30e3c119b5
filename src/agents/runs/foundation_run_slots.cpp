/*
 * Answers questions about the runs the scheduler keeps and drops the slots that hold nothing.
 * Lookups go through `find`, which does not create a slot, while the listing methods copy out of
 * the map so that their results outlive a later `prune`. What `prune` erases is decided by `idle`
 * alone.
 */
#include "agents/runs/foundation_run_slots.h"

#include <algorithm>

namespace trevix {

// Each field of the slot has to be tested here: one left out would be lost when `prune` erases a
// slot that still holds it. A retry time that has passed still counts until it is reset.
bool FoundationRunSlot::idle() const {
  return !executor && !control && !claimRetryAt && !blockedSignal && !preconditionRefused &&
         integrationRetryAttempts == 0 && !integrationRetrySignal && !pendingIntegrationSignature &&
         !heldBackForRecovery && !retainedLease && !retainedAfterOutage && !retainedFailure &&
         !retainedExecutor && !retainedLeaseSignature && !retainedLeaseRetryAt &&
         retainedLeaseFailures == 0 && loggedLeaseFailures.empty() && !providerHandoff &&
         !providerUnavailableReason && reconciledReviewKeys.empty() && !settledRetiredControl;
}

FoundationRunSlot* FoundationRunSlots::find(const std::string& runId) {
  const auto found = m_slots.find(runId);
  return found == m_slots.end() ? nullptr : &found->second;
}

const FoundationRunSlot* FoundationRunSlots::find(const std::string& runId) const {
  const auto found = m_slots.find(runId);
  return found == m_slots.end() ? nullptr : &found->second;
}

bool FoundationRunSlots::isActive(const std::string& runId) const {
  const FoundationRunSlot* held = find(runId);
  return held && held->executor;
}

std::size_t FoundationRunSlots::activeCount() const {
  return static_cast<std::size_t>(std::count_if(
      m_slots.begin(), m_slots.end(), [](const auto& entry) { return entry.second.executor; }));
}

std::vector<std::shared_ptr<FoundationActiveRunExecutor>> FoundationRunSlots::activeSnapshot()
    const {
  // The shared pointers keep the executors alive for the caller even if their slots are pruned
  // meanwhile.
  std::vector<std::shared_ptr<FoundationActiveRunExecutor>> snapshot;
  for (const auto& [runId, held] : m_slots) {
    if (held.executor) snapshot.push_back(held.executor);
  }
  return snapshot;
}

std::map<std::string, std::shared_ptr<FoundationActiveRunExecutor>>
FoundationRunSlots::activeExecutors() const {
  std::map<std::string, std::shared_ptr<FoundationActiveRunExecutor>> active;
  for (const auto& [runId, held] : m_slots) {
    if (held.executor) active.emplace(runId, held.executor);
  }
  return active;
}

std::map<std::string, RivuRunLease> FoundationRunSlots::retainedLeases() const {
  std::map<std::string, RivuRunLease> leases;
  for (const auto& [runId, held] : m_slots) {
    if (held.retainedLease) leases.emplace(runId, *held.retainedLease);
  }
  return leases;
}

void FoundationRunSlots::prune() {
  // Pointers and references to the erased slots dangle afterwards; those to the remaining slots
  // stay valid.
  std::erase_if(m_slots, [](const auto& entry) { return entry.second.idle(); });
}

}  // namespace trevix
