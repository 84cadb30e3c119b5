#pragma once

#include "base/value.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <optional>
#include <string>

namespace trevix {

// The exact description of a completed ticket's candidate lane that travels with the run's
// completion, so that any Mac can later prove which lane a cleanup retires.
struct RivuCompletedTicketLaneCleanupContext {
  std::string organizationId;
  std::string projectId;
  std::string repositoryId;
  std::string workspaceId;  // the organization id
  std::string ticketId;
  std::string runId;
  std::string sourceControlProvider;  // "github" or "local"
  std::string defaultBranch;
  std::string candidateBranch;  // with or without "refs/heads/"
  std::string candidateRevision;
  RivuRepositoryMaterializationDescriptor materializationDescriptor;
  RivuRepositoryLaneDescriptor ticketLane;
  std::optional<std::string> cleanupHostAccountId{};
  std::optional<std::string> cleanupHostId{};
  std::optional<std::string> completionHostSessionId{};

  // Throws RecordFormatError "The completed ticket cleanup context is incomplete." unless the
  // descriptor and lane are maps; RecordDecodeError for a mistyped text.
  static RivuCompletedTicketLaneCleanupContext fromMap(const Value& map);
  // schemaVersion 1 first; the three cleanup-host keys only when set.
  Value toMap() const;

  // The descriptor and lane pass their safety checks, and everything names the same
  // organization, repository, ticket, run and candidate.
  bool isValid() const;
};

}  // namespace trevix
