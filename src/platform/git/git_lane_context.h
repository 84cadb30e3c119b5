#pragma once

// What the areas of the lane orchestrator share: the platform command runner, the clock, the
// repository integration lock, the Main Chat lane-state store and the canonical path verifier.
// Its one state is what it was told that never changes (`GitCommitFacts`); the shared sentence and
// result of a failed command live here too.
//
// Lifetime: owned by RivuGitRepositoryOrchestrator, whose areas refer to it. The runner and the
// clock must outlive it; every task started through it runs on the application's event loop and is
// awaited by its caller, which keeps the orchestrator alive until the task has finished.

#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_main_chat_lane_state_store.h"
#include "platform/git/rivu_repository_integration_lock.h"
#include "platform/git/rivu_repository_operation_result.h"
#include "platform/paths/rivu_canonical_path_verifier.h"
#include "platform/process/rivu_platform_command.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

class Clock;
class GitCommitFacts;
class RivuGitHubCredentialFallbackRunner;
class RivuPlatformCommandRunner;
class RivuRepositoryLaneDescriptor;
class RivuRepositoryMaterializationDescriptor;
namespace lane_steps {
struct ProbedLane;
}

class GitLaneContext {
 public:
  using Trail = std::vector<RivuPlatformCommandResult>;
  using Result = RivuRepositoryOperationResult;
  using LockedBody = std::function<QCoro::Task<Result>(IntegrationLockContext)>;

  GitLaneContext(RivuPlatformCommandRunner& runner, Clock& clock,
                 RivuRepositoryIntegrationLock integrationLock,
                 RivuMainChatLaneStateStore laneStateStore, RivuCanonicalPathVerifier pathVerifier);

  RivuPlatformCommandRunner& runner() const { return m_runner; }
  Clock& clock() const { return m_clock; }
  const RivuMainChatLaneStateStore& laneStateStore() const { return m_laneStateStore; }
  const RivuCanonicalPathVerifier& pathVerifier() const { return m_pathVerifier; }
  // Shared by every copy of this context's areas; its facts outlive any one operation.
  GitCommitFacts& facts() const { return *m_facts; }

  // Runs one command and appends its result to the trail.
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command, Trail& trail) const;
  // Runs two commands that do not depend on each other at once; the trail lists both, in the
  // order given, whatever their outcome.
  QCoro::Task<std::pair<RivuPlatformCommandResult, RivuPlatformCommandResult>> runTogether(
      RivuPlatformCommand first, RivuPlatformCommand second, Trail& trail) const;
  // Runs `body` under the integration lock of the repository root; work already holding it
  // (`context`) runs straight through.
  QCoro::Task<Result> underIntegrationLock(std::string repositoryRootDirectory,
                                           IntegrationLockContext context, LockedBody body) const;

  // The lane probe, from the lane's own files where they plainly answer it, else from git's
  // probe, which then joins the trail.
  QCoro::Task<lane_steps::ProbedLane> probeLane(const RivuRepositoryLaneDescriptor& lane,
                                                Trail& trail) const;

  // Clears the entry that a lane folder deleted outside git left in the object store (git refuses
  // to add that folder again until then); runs nothing when there is none. Returns the clearing
  // command when it failed.
  QCoro::Task<std::optional<RivuPlatformCommandResult>> clearStaleWorktree(
      const RivuRepositoryMaterializationDescriptor& descriptor,
      const RivuRepositoryLaneDescriptor& lane, Trail& trail) const;

  // A new read runner (retries of transient remote failures) over its own credential fallback
  // runner; the returned object owns both. Create one per use.
  std::unique_ptr<RivuPlatformCommandRunner> remoteReadRunner() const;
  // A new credential fallback runner over the platform runner. Create one per use.
  std::unique_ptr<RivuGitHubCredentialFallbackRunner> remoteCredentialRunner() const;

  // A lane's changed paths against HEAD (tracked and untracked, sorted, each once) from its
  // state, asking git only about paths that the state alone cannot tell. The command that failed,
  // if one did, comes back instead.
  struct ChangedPaths {
    std::vector<std::string> paths;
    std::optional<RivuPlatformCommandResult> failed;
  };
  QCoro::Task<ChangedPaths> changedPaths(const RivuRepositoryLaneDescriptor& lane,
                                         const RivuGitOutputParser::LaneState& state,
                                         Trail& trail) const;

  // Makes the folders (absolute paths; missing parents too) in this process. Returns the sentence
  // of the first that could not be made; a folder that is not an absolute path raises.
  static std::optional<std::string> makeFolders(const std::vector<std::string>& folders);

  // The sentence shown for a failed command.
  static std::string commandFailureMessage(const RivuPlatformCommandResult& result);
  // A failure result whose trail is `trail` (which already holds `failed`), with the failed
  // command's sentence as its message.
  static Result commandFailure(Trail trail, const RivuPlatformCommandResult& failed,
                               std::string_view failureCode, RivuRepositoryOperation operation);
  // True when `laneCommonDirectory` and the descriptor's object store are one folder once links
  // are resolved. Both must exist; a file-system error propagates.
  static bool isExactObjectStore(const std::string& laneCommonDirectory,
                                 const RivuRepositoryMaterializationDescriptor& descriptor);

 private:
  RivuPlatformCommandRunner& m_runner;
  Clock& m_clock;
  RivuRepositoryIntegrationLock m_integrationLock;
  RivuMainChatLaneStateStore m_laneStateStore;
  RivuCanonicalPathVerifier m_pathVerifier;
  std::shared_ptr<GitCommitFacts> m_facts;
};

// What this engine was told that no later change can undo: that one commit of an object store is
// an ancestor of another, that a candidate's diff against its base has no defect (a commit id
// names its content and its parents for good), and this process's start time. A step that would
// ask again takes the answer from here. Bounded: when full it starts over, and git is asked again.
class GitCommitFacts {
 public:
  bool isAncestor(const RivuRepositoryMaterializationDescriptor& descriptor,
                  const std::string& ancestor, const std::string& descendant) const;
  void rememberAncestor(const RivuRepositoryMaterializationDescriptor& descriptor,
                        const std::string& ancestor, const std::string& descendant);
  bool hasCleanDiff(const RivuRepositoryMaterializationDescriptor& descriptor,
                    const std::string& base, const std::string& candidate) const;
  void rememberCleanDiff(const RivuRepositoryMaterializationDescriptor& descriptor,
                         const std::string& base, const std::string& candidate);
  // This process's start time as the process table words it, once read (empty before): the
  // owner field of the index locks this engine takes.
  std::string& processBirth() { return m_processBirth; }

 private:
  static constexpr std::size_t kLimit = 4096;
  static void remember(std::set<std::string>& facts, std::string fact);

  std::set<std::string> m_ancestry;
  std::set<std::string> m_cleanDiffs;
  std::string m_processBirth;
};

}  // namespace trevix
