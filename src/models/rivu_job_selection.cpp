/*
 * Chooses one job from a list by ranking each with priority and breaking ties with compareQueued,
 * which therefore orders jobs of every class, not just queued ones.
 */
#include "models/rivu_job_selection.h"

#include "base/text.h"

namespace trevix {

namespace {

const std::string& queueTime(const RivuJob& job) {
  return job.queuedAtIso8601 ? *job.queuedAtIso8601 : job.updatedAtIso8601;
}

}  // namespace

int RivuJobSelection::priority(const RivuJob& job) {
  if (job.isActivelyWorking()) return 0;
  // A queued job that was asked to start but has no start time ranks with the working ones.
  if (job.status == RivuJobStatus::queued && !job.hasStartTime() && job.startRequestedAtIso8601 &&
      !job.startRequestedAtIso8601->empty()) {
    return 0;
  }
  if (job.status == RivuJobStatus::paused || job.status == RivuJobStatus::needsHuman ||
      job.status == RivuJobStatus::blocked) {
    return 1;
  }
  if (job.status == RivuJobStatus::queued) return 2;
  return 3;
}

int RivuJobSelection::compareQueued(const RivuJob& a, const RivuJob& b) {
  // Times are compared as text, so their order follows the clock only while they share one format.
  if (const int byTime = text::compareUtf16(queueTime(a), queueTime(b)); byTime != 0) {
    return byTime;
  }
  return text::compareUtf16(a.id, b.id);
}

std::optional<RivuJob> RivuJobSelection::select(const std::vector<RivuJob>& jobs) {
  const RivuJob* best = nullptr;
  int bestClass = 0;
  // A pointer tracks the best job because RivuJob's const fields rule out assignment; on a full
  // tie the earlier one stays.
  for (const RivuJob& job : jobs) {
    const int jobClass = priority(job);
    if (best == nullptr || jobClass < bestClass ||
        (jobClass == bestClass && compareQueued(job, *best) < 0)) {
      best = &job;
      bestClass = jobClass;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace trevix
