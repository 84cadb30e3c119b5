#include "agents/host/foundation_host_delivery.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "base/async/timeout.h"
#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "platform/process/rivu_host_toolchain.h"
#include "platform/process/rivu_platform_command.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace trevix {

namespace fs = std::filesystem;

namespace {

// Both paths resolved: `path` lies below `folder`, never the folder itself.
bool liesInside(const fs::path& path, const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  return path.string().starts_with(prefix) && path.string().size() > prefix.size();
}

// Both paths resolved: `path` is `folder` or lies below it.
bool liesWithin(const fs::path& path, const fs::path& folder) {
  return path == folder || liesInside(path, folder);
}

std::optional<std::string> textAt(const Value& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Value readJobObject(const fs::path& resolvedJob) {
  Value job = parseJson(readRegularFile(resolvedJob));
  if (!job.is_object()) throw Error("invalid_json", "The Mac update job is not a JSON object.");
  return job;
}

// The readiness file's place, with its missing folders made: the path the job names (relative
// to the job's folder when it is relative), required inside the job's folder once "..", links
// and the folders on the way are resolved.
fs::path confinedReadinessTarget(const std::string& readinessPath, const fs::path& jobFolder) {
  fs::path target = fs::path(readinessPath);
  if (target.is_relative()) target = jobFolder / target;
  target = target.lexically_normal();
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    throw PlatformStateError(FoundationHostDelivery::kInvalidReadinessIdentity);
  }
  // The deepest folder that exists decides where the missing ones would be made.
  fs::path existing = target.parent_path();
  std::vector<fs::path> missing;  // innermost first
  while (entryKind(existing) == EntryKind::Missing && existing.has_relative_path()) {
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  fs::path folder = canonicalPath(existing);
  for (auto part = missing.rbegin(); part != missing.rend(); ++part) folder /= *part;
  const auto inside = [&jobFolder](const fs::path& resolved) {
    return resolved == jobFolder || liesInside(resolved, jobFolder);
  };
  if (!inside(folder)) throw PlatformStateError(FoundationHostDelivery::kReadinessOutsideJob);
  fs::create_directories(folder);
  // Checked again once made: a link put in place meanwhile must not carry the write outside.
  const fs::path resolvedFolder = canonicalPath(folder);
  if (!inside(resolvedFolder)) {
    throw PlatformStateError(FoundationHostDelivery::kReadinessOutsideJob);
  }
  return resolvedFolder / name;
}

// One attempt at preserving the run: a member's pending control is carried out again with the
// time it was first accepted with; otherwise the run is released for a provider change.
QCoro::Task<void> preserveRunOnce(std::shared_ptr<FoundationActiveRunExecutor> executor) {
  const FoundationRunControlState& control = executor->control();
  if (!control.controlAction) {
    co_await executor->releaseForProviderChange(FoundationHostDelivery::kPreservedSummary);
    co_return;
  }
  executor->acceptMemberControl(*control.controlAction, control.controlRequestedAtIso8601);
  if (const std::optional<Future<>> handling = executor->control().controlHandling) {
    co_await *handling;
  }
}

// The result file's place with its folder's links resolved (the file itself need not exist
// yet), required below the jobs folder.
fs::path confinedResultPath(const std::optional<std::string>& resultPath,
                            const fs::path& jobsFolder) {
  if (!resultPath || resultPath->empty()) {
    throw PlatformStateError(FoundationHostDelivery::kResultOutsideJobs);
  }
  const fs::path target = fs::path(*resultPath).lexically_normal();
  const fs::path name = target.filename();
  if (target.is_relative() || name.empty() || name == "." || name == "..") {
    throw PlatformStateError(FoundationHostDelivery::kResultOutsideJobs);
  }
  const fs::path resolved = entryKind(target) == EntryKind::Missing
                                ? canonicalPath(target.parent_path()) / name
                                : canonicalPath(target);
  if (!liesInside(resolved, jobsFolder)) {
    throw PlatformStateError(FoundationHostDelivery::kResultOutsideJobs);
  }
  return resolved;
}

}  // namespace

FoundationHostDelivery::FoundationHostDelivery(Clock& clock, std::string revision,
                                               std::shared_ptr<RivuPlatformCommandRunner> runner)
    : m_clock(&clock), m_revision(std::move(revision)), m_runner(std::move(runner)) {}

std::string FoundationHostDelivery::interpreter() {
  const char* variable = std::getenv(kInterpreterVariable);
  if (!variable || !*variable) throw PlatformStateError(kToolchainUnavailable);
  const std::string path(variable);
  if (fs::path(path).is_relative() || !RivuHostToolchain::isExecutableNow(path)) {
    throw PlatformStateError(kToolchainNotExecutable);
  }
  return path;
}

FoundationHostDelivery::HandOff FoundationHostDelivery::checkHandOff(
    const Value& job, const fs::path& deliveryCacheFolder, const fs::path& laneCheckout) const {
  const std::optional<std::string> source = textAt(job, "sourceDirectory");
  if (!source || source->empty()) throw PlatformStateError(kSourceOutsideLane);
  const fs::path resolvedSource = canonicalPath(fs::path(*source));
  bool allowed = false;
  for (const fs::path& root : {laneCheckout, deliveryCacheFolder}) {
    if (root.empty() || entryKind(root) == EntryKind::Missing) continue;
    allowed = allowed || liesWithin(resolvedSource, canonicalPath(root));
  }
  if (!allowed) throw PlatformStateError(kSourceOutsideLane);
  const fs::path jobsFolder = canonicalPath(deliveryCacheFolder / kJobsFolder);
  HandOff handOff{.sourceDirectory = resolvedSource,
                  .resultPath = confinedResultPath(textAt(job, "resultPath"), jobsFolder)};
  interpreter();  // checked now as well: a refused interpreter must not drain the host first
  return handOff;
}

QCoro::Task<void> FoundationHostDelivery::launch(fs::path jobPath, fs::path sourceDirectory) const {
  const std::string python = interpreter();
  const std::shared_ptr<RivuPlatformCommandRunner> runner = m_runner;
  if (!runner) throw PlatformStateError(kToolchainUnavailable);
  RivuPlatformCommand command(
      "Mac update supervisor", python,
      {sourceDirectory.string() + "/" + kSupervisorScript, "launch", "--job", jobPath.string()});
  const RivuPlatformCommandResult result = co_await runner->run(std::move(command));
  // Only the exit status decides; the standard error is quoted, never read for words.
  if (result.exitAccepted()) co_return;
  throw PlatformStateError(std::string(kSupervisorRefused) + result.shownStandardError());
}

QCoro::Task<void> FoundationHostDelivery::waitForReplacement(Value job) const {
  Clock& clock = *m_clock;
  const Instant deadline = clock.now() + kReplacementDeadline;
  const std::optional<std::string> resultPath = textAt(job, "resultPath");
  // Policy: the first unverified result ends the wait; a verified one waits to be replaced.
  while (clock.now() < deadline) {
    if (resultPath && !resultPath->empty() && entryKind(*resultPath) != EntryKind::Missing) {
      const Value result = parseJson(readRegularFile(*resultPath));
      if (!result.is_object()) {
        throw Error("invalid_json", "The Mac update result is not a JSON object.");
      }
      const auto verified = result.find("verified");
      if (verified == result.end() || *verified != true) {
        const auto error = result.find("error");
        if (error == result.end() || error->is_null()) throw PlatformStateError(kUpdateNotVerified);
        throw PlatformStateError(error->is_string() ? error->get<std::string>() : error->dump());
      }
    }
    co_await clock.sleep(std::min(kResultPoll, deadline - clock.now()));
  }
  throw PlatformStateError(kReplacementMissing);
}

QCoro::Task<Value> FoundationHostDelivery::readJob(fs::path deliveryCacheFolder, fs::path jobPath,
                                                   std::string expectedRevision,
                                                   std::string deliveringRunId) const {
  const fs::path jobsFolder = canonicalPath(deliveryCacheFolder / kJobsFolder);
  const fs::path resolvedJob = canonicalPath(jobPath);
  if (!liesInside(resolvedJob, jobsFolder)) throw PlatformStateError(kJobOutsideCache);
  Value job = readJobObject(resolvedJob);
  if (textAt(job, "runId") != deliveringRunId || textAt(job, "revision") != expectedRevision) {
    throw PlatformStateError(kJobMismatch);
  }
  co_return job;
}

QCoro::Task<void> FoundationHostDelivery::publishReadiness(RivuHostLaunchIdentity identity) const {
  const char* variable = std::getenv(kJobPathVariable);
  if (!variable || !*variable) co_return;
  const fs::path resolvedJob = canonicalPath(fs::path(variable));
  const Value job = readJobObject(resolvedJob);
  // An unknown build revision matches no job.
  if (m_revision.empty() || textAt(job, "revision") != m_revision) {
    throw PlatformStateError(kBinaryMismatch);
  }
  const std::optional<std::string> readinessPath = textAt(job, "readinessPath");
  const std::optional<std::string> nonce = textAt(job, "nonce");
  if (!readinessPath || readinessPath->empty() || !nonce || nonce->empty()) {
    throw PlatformStateError(kInvalidReadinessIdentity);
  }
  const fs::path target = confinedReadinessTarget(*readinessPath, resolvedJob.parent_path());
  const auto pid = static_cast<std::int64_t>(::getpid());
  const Value readiness{{"revision", m_revision},
                        {"nonce", *nonce},
                        {"pid", pid},
                        {"installId", identity.hostId()},
                        {"sessionId", identity.sessionId()},
                        {"readyAt", m_clock->now().toIso8601()}};
  writeFileAtomically(target, toJson(readiness), ".pending." + std::to_string(pid));
}

QCoro::Task<void> FoundationHostDelivery::handOffRun(
    std::shared_ptr<FoundationActiveRunExecutor> executor, std::shared_ptr<DebugLog> log) const {
  Clock& clock = *m_clock;
  const std::string runId = executor->state().context.run.id;
  const Instant deadline = clock.now() + kHandOffDeadline;
  // Policy: every failed attempt is logged and tried again until the run has ended here or the
  // deadline passed; an attempt still running at the deadline is left to finish on its own.
  while (!executor->state().isFinished()) {
    const Duration left = deadline - clock.now();
    if (left <= Duration::zero()) {
      throw PlatformStateError("Trevix Rivu could not preserve " + runId +
                               " before installing the updated host.");
    }
    try {
      co_await withTimeout(clock, left, preserveRunOnce(executor));
    } catch (const TimedOut&) {
      continue;
    } catch (...) {
      if (log) {
        log->failure("Trevix Rivu is retaining host-update cleanup for " + runId,
                     std::current_exception());
      }
    }
    if (executor->state().isFinished()) break;
    co_await clock.sleep(std::min(kHandOffRetryDelay, deadline - clock.now()));
  }
}

}  // namespace trevix
