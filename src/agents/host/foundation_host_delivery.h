#pragma once

// The files and the run hand-off of a self-update of the host program: the old host checks the
// update job before it pauses anything, every other active run is preserved before the update
// installs, and the new host proves its build by writing a readiness file beside the job.
//
// Lifetime: holds only the clock (which must outlive it) and the build revision; its tasks own
// copies of their arguments, the run hand-off holds its executor until it ends. The caller keeps
// the service alive until its tasks finish. Runs on the engine's event loop; the file work is
// small and done in place.

#include "base/clock.h"
#include "base/value.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace trevix {

class DebugLog;
class FoundationActiveRunExecutor;

class FoundationHostDelivery {
 public:
  static constexpr const char* kJobPathVariable = "TREVIX_RIVU_DELIVERY_JOB_PATH";
  static constexpr const char* kJobsFolder = "macos-host/jobs";
  static constexpr const char* kJobOutsideCache =
      "The Mac update job is outside its delivery cache.";
  static constexpr const char* kJobMismatch = "The Mac update job does not match this delivery.";
  static constexpr const char* kBinaryMismatch =
      "The running Mac binary does not match its update job.";
  static constexpr const char* kInvalidReadinessIdentity =
      "The Mac update readiness identity is invalid.";
  // The job comes from repository code: its readiness file may only land beside it.
  static constexpr const char* kReadinessOutsideJob =
      "The Mac update readiness file is outside its update job folder.";
  static constexpr const char* kPreservedSummary =
      "Preserved on this Mac before installing the updated host.";
  static constexpr Duration kHandOffRetryDelay = std::chrono::seconds(2);
  // How long one run may resist the hand-off. Every claim on the Mac is paused meanwhile, so a
  // run that will not let go fails the update instead of holding the host still for good.
  static constexpr Duration kHandOffDeadline = std::chrono::minutes(10);

  // `revision`: the build revision of the running application (buildRevision()).
  FoundationHostDelivery(Clock& clock, std::string revision);

  // The job file of the delivering run, checked before anything is paused: inside
  // "<deliveryCacheFolder>/macos-host/jobs" once links are resolved, a JSON object naming this
  // run and revision. Fails with the file system's or the decoder's error, or a state error.
  QCoro::Task<Value> readJob(std::filesystem::path deliveryCacheFolder,
                             std::filesystem::path jobPath, std::string expectedRevision,
                             std::string deliveringRunId) const;

  // On a launch by the update supervisor (TREVIX_RIVU_DELIVERY_JOB_PATH set), writes the
  // readiness file the job names, atomically; an ordinary launch writes nothing.
  QCoro::Task<void> publishReadiness(RivuHostLaunchIdentity identity) const;

  // Preserves one active run other than the delivering one: a run without a member control is
  // released for a provider change with its local work kept, a pending control is carried out
  // instead. Failed attempts are logged and retried every kHandOffRetryDelay; once
  // kHandOffDeadline has passed without the run ending here, fails with a state error.
  QCoro::Task<void> handOffRun(std::shared_ptr<FoundationActiveRunExecutor> executor,
                               std::shared_ptr<DebugLog> log) const;

 private:
  Clock* m_clock;
  std::string m_revision;
};

}  // namespace trevix
