#pragma once

#include "platform/process/rivu_platform_command.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// The outcome of merging the main line into a source lane, or of reconciling an attached
// checkout's default branch.
class RivuTicketBranchReconciliation {
 public:
  struct Fields {
    std::vector<RivuPlatformCommandResult> commandResults;
    std::string defaultRevision;
    std::string laneRevision;  // before the step where it failed early
    std::vector<std::string> conflictPaths;
    std::optional<std::string> failureCode;
    std::optional<std::string> failureMessage;
  };

  explicit RivuTicketBranchReconciliation(Fields fields);

  const std::vector<RivuPlatformCommandResult>& commandResults() const {
    return m.commandResults;
  }
  const std::string& defaultRevision() const { return m.defaultRevision; }
  const std::string& laneRevision() const { return m.laneRevision; }
  const std::vector<std::string>& conflictPaths() const { return m.conflictPaths; }
  const std::optional<std::string>& failureCode() const { return m.failureCode; }
  const std::optional<std::string>& failureMessage() const { return m.failureMessage; }

  // Conflicts alone decide; the failure code is not consulted.
  bool requiresWorkerResolution() const { return !m.conflictPaths.empty(); }

 private:
  Fields m;
};

}  // namespace trevix
