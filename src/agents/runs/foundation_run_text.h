#pragma once

// The pure text builders of ticket runs.

#include <string>

namespace trevix {

struct FoundationRunContext;

class FoundationRunText {
 public:
  static constexpr std::size_t kMaximumBranchNameLength = 120;

  // The ticket branch name without its "trevix/" prefix: the ticket's code and title as slugs,
  // cut so that "-" and the run id's SHA-256 digest still fit in 120 characters.
  static std::string branchName(const FoundationRunContext& context);
  // The ticket's code (its id when the code is blank), ": " and its title; the name of the
  // run's thread and the message of its checkpoints.
  static std::string threadName(const FoundationRunContext& context);
};

}  // namespace trevix
