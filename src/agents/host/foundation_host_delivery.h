#pragma once

// The files, the run hand-off and the supervisor of a self-update of the host program: the old
// host checks the update job before it pauses anything, every other active run is preserved
// before the update installs, the supervisor script of the delivered source is started and its
// result awaited, and the new host proves its build by writing a readiness file beside the job.
//
// Lifetime: holds the clock (which must outlive it), the build revision and the command runner;
// its tasks own copies of their arguments, the run hand-off holds its executor until it ends. The
// caller keeps the service alive until its tasks finish. Runs on the engine's event loop; the
// file work is small and done in place.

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
class RivuPlatformCommandRunner;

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
  static constexpr const char* kInterpreterVariable = "TREVIX_PYTHON";
  static constexpr const char* kSupervisorScript = "scripts/deliver_macos_host.py";
  static constexpr const char* kToolchainUnavailable =
      "The attached Mac Python toolchain is unavailable.";
  // The interpreter runs a script on this Mac's behalf: it is never looked up on PATH.
  static constexpr const char* kToolchainNotExecutable =
      "The attached Mac Python toolchain must be an absolute path to an executable file.";
  // The job is written by repository code: the script it names must come from the delivered
  // lane, and the result it names is read only beside the job.
  static constexpr const char* kSourceOutsideLane =
      "The Mac update source is outside its ticket lane and delivery cache.";
  static constexpr const char* kResultOutsideJobs =
      "The Mac update result file is outside its update jobs folder.";
  static constexpr const char* kSupervisorRefused =
      "Could not hand the update to the Mac supervisor: ";
  static constexpr const char* kUpdateNotVerified =
      "The Mac update failed; the previous host was retained.";
  static constexpr const char* kReplacementMissing =
      "The Mac supervisor did not finish the prepared update.";
  static constexpr Duration kResultPoll = std::chrono::seconds(2);
  static constexpr Duration kReplacementDeadline = std::chrono::seconds(600);
  static constexpr Duration kHandOffRetryDelay = std::chrono::seconds(2);
  // How long one run may resist the hand-off. Every claim on the Mac is paused meanwhile, so a
  // run that will not let go fails the update instead of holding the host still for good.
  static constexpr Duration kHandOffDeadline = std::chrono::minutes(10);

  // What the supervisor is given, once the job's paths were checked.
  struct HandOff {
    std::filesystem::path sourceDirectory;  // links resolved
    std::filesystem::path resultPath;
  };

  // `revision`: the build revision of the running application (buildRevision()). Without a
  // runner, launch() fails.
  FoundationHostDelivery(Clock& clock, std::string revision,
                         std::shared_ptr<RivuPlatformCommandRunner> runner = nullptr);

  // The job file of the delivering run, checked before anything is paused: inside
  // "<deliveryCacheFolder>/macos-host/jobs" once links are resolved, a JSON object naming this
  // run and revision. Fails with the file system's or the decoder's error, or a state error.
  QCoro::Task<Value> readJob(std::filesystem::path deliveryCacheFolder,
                             std::filesystem::path jobPath, std::string expectedRevision,
                             std::string deliveringRunId) const;

  // Checks, before anything is paused, what the supervisor would be given: the job's
  // `sourceDirectory` (links resolved) inside `laneCheckout` or `deliveryCacheFolder`, its
  // `resultPath` inside the jobs folder, and the interpreter (interpreter()). State errors.
  HandOff checkHandOff(const Value& job, const std::filesystem::path& deliveryCacheFolder,
                       const std::filesystem::path& laneCheckout) const;
  // TREVIX_PYTHON: kToolchainUnavailable when missing or empty, kToolchainNotExecutable unless
  // it is an absolute path to an executable file.
  static std::string interpreter();

  // Runs "<source>/scripts/deliver_macos_host.py launch --job <job>" with the interpreter, no
  // shell, and waits for its exit: 0 accepts, anything else fails with kSupervisorRefused and
  // the supervisor's standard error.
  QCoro::Task<void> launch(std::filesystem::path jobPath,
                           std::filesystem::path sourceDirectory) const;
  // Never succeeds: polls the job's result file every 2 s and fails with the result's `error`
  // (else kUpdateNotVerified) once it is not verified, or with kReplacementMissing after 600 s;
  // the supervisor ends this process first when the update was verified.
  QCoro::Task<void> waitForReplacement(Value job) const;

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
  std::shared_ptr<RivuPlatformCommandRunner> m_runner;
};

}  // namespace trevix
