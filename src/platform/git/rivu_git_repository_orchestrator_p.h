#pragma once

// Small result and trail helpers shared by the orchestrator's area files.

#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <string>
#include <utility>

namespace trevix::orchestrator_detail {

using Trail = RivuGitRepositoryOrchestrator::Trail;

// A failure with a fixed code and sentence.
inline RivuRepositoryOperationResult failureResult(Trail trail, std::string rivu,
                                                   std::string message,
                                                   RivuRepositoryOperation operation) {
  return RivuRepositoryOperationResult(
      std::move(trail), operation,
      {.failureCode = std::move(rivu), .failureMessage = std::move(message)});
}

inline RivuRepositoryOperationResult revisionResult(Trail trail, std::string revision,
                                                    RivuRepositoryOperation operation) {
  return RivuRepositoryOperationResult(std::move(trail), operation,
                                       {.revision = std::move(revision)});
}

// The command ran to its end and exited with `code` (which its command accepts).
inline bool exitedWith(const RivuPlatformCommandResult& result, int code) {
  return result.succeeded() && result.exitCode == code;
}

// Where the publication remote's default branch is fetched to inside the object store.
inline std::string publicationReference(const RivuRepositoryMaterializationDescriptor& descriptor) {
  return "refs/remotes/trevix-publication/" + descriptor.defaultBranchName();
}

inline void appendTrail(Trail& trail, const Trail& more) {
  trail.insert(trail.end(), more.begin(), more.end());
}

}  // namespace trevix::orchestrator_detail
