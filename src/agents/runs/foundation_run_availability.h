#pragma once

// The run scheduler's care for leases and providers no running executor looks after: claimed
// leases whose run never started and held leases of ended executors go back to the backend (one
// release pass at a time, a request meanwhile folded into one further pass; transient failures
// are tried again after 1 s twice, then after 15, 30 and 60 s); and a run whose provider lost its
// capacity, sign-in or allowance moves to another provider (one hand-off per run, a failed one
// retried after 30 s with the same reason).
//
// Lifetime: a part of its scheduler, which it reads and which owns it; its passes and hand-offs
// hold the scheduler as its claims do, and its timers end with it. Runs on the engine's event
// loop.

#include "base/async/future.h"
#include "base/clock.h"
#include "gateway/core/rivu_run_lease.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class FoundationActiveRunExecutor;
class FoundationRunScheduler;
class FoundationRunSlots;
struct FoundationRunSchedulerInputs;

class FoundationRunAvailability {
 public:
  explicit FoundationRunAvailability(FoundationRunScheduler& scheduler);
  ~FoundationRunAvailability();
  FoundationRunAvailability(const FoundationRunAvailability&) = delete;
  FoundationRunAvailability& operator=(const FoundationRunAvailability&) = delete;

  // Leases no running executor looks after.
  Future<> releaseUnstartedLeases();
  void forgetRetainedLease(const std::string& runId);
  // Every retained lease is tried again at the next pass, not at its retry time.
  void cancelRetainedLeaseRetry();
  // Stops both retries, at the scheduler's disposal.
  void dispose();

  // Stops a run whose provider cannot go on and releases it for another provider (or a later
  // resume).
  QCoro::Task<void> releaseUnavailableProvider(
      std::shared_ptr<FoundationActiveRunExecutor> executor,
      std::optional<std::string> reasonOverride = std::nullopt);
  // After every change of provider usage or capabilities: runs whose provider lost its capacity
  // are handed on.
  void synchronizeUsageAvailability();
  QCoro::Task<std::optional<std::string>> successorAfterCapacityReport(
      std::shared_ptr<FoundationActiveRunExecutor> executor);
  QCoro::Task<void> recoverProviderExhaustion(
      std::shared_ptr<FoundationActiveRunExecutor> executor);
  // Whether the run was handed on after its provider's sign-in was lost.
  QCoro::Task<std::optional<bool>> recoverProviderAuthentication(
      std::shared_ptr<FoundationActiveRunExecutor> executor);

 private:
  const FoundationRunSchedulerInputs& inputs() const;
  FoundationRunSlots& runs();
  QCoro::Task<void> performUnstartedLeaseReleases();
  QCoro::Task<void> settleRetainedLease(RivuHostLaunchIdentity identity, std::string runId,
                                        RivuRunLease lease);
  // One attempt: the lease forgotten once superseded, released, failed or settled by its
  // executor; a failure propagates to the attempts' policy.
  QCoro::Task<void> settleRetainedLeaseOnce(RivuHostLaunchIdentity identity, std::string runId,
                                            RivuRunLease lease);
  std::string retainedLeaseSignature(const std::string& runId, const RivuRunLease& lease) const;
  void armRetainedLeaseRetry();
  // Logs the failed hand-off and tries the usage availability again after a pause.
  void retryProviderHandoffLater(const std::string& runId, const std::exception_ptr& failure);

  FoundationRunScheduler& m_scheduler;
  std::optional<Future<>> m_leaseReleasePass;
  bool m_leaseReleaseRequested = false;
  std::unique_ptr<Timer> m_retainedLeaseRetryTimer;
  std::unique_ptr<Timer> m_providerHandoffRetryTimer;
};

}  // namespace trevix
