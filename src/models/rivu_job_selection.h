#pragma once

#include "models/rivu_job.h"

#include <optional>
#include <vector>

namespace trevix {

// Picks the job to show as the current one, and orders queued jobs.
struct RivuJobSelection {
  // The first job by selection class, then queue time, then identifier; absent for no jobs.
  static std::optional<RivuJob> select(const std::vector<RivuJob>& jobs);
  // 0 (working or asked to start) to 3 (everything else).
  static int priority(const RivuJob& job);
  // Negative, zero or positive as `a` comes before, with or after `b` in the queue.
  static int compareQueued(const RivuJob& a, const RivuJob& b);
};

}  // namespace trevix
