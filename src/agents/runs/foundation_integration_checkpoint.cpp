// Where a claimed run's integration restarts without a new worker turn: the checkpoint its
// candidate, validation or draft pull request names, or one whose hand-off asks for integration.

#include "agents/runs/foundation_active_run_executor.h"

#include "base/error.h"
#include "base/text.h"
#include "models/rivu_run_handoff.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <array>
#include <string_view>

namespace trevix {

namespace {

// Matched as whole strings after trimming, so any change of wording stops a hand-off from being
// recognized. The last entry has the same wording as the next action recoverIntegration gives its
// retry checkpoint; change the two together.
constexpr std::array<std::string_view, 4> kIntegrationNextActions = {
    "Validate the exact candidate in the warm lane, then ask the server to verify GitHub policy "
    "and integrate it.",
    "Validate the exact candidate in the warm lane, capture required proof, then squash it into "
    "this Mac's managed default branch.",
    "Validate and integrate this same ticket branch and pull request.",
    "Reconcile this same branch with the latest default revision and retry integration.",
};

// Trimmed; blank counts as absent.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// Works in two stages: first decide whether the run is at integration at all, then pick the
// checkpoint to restart from. Absent means there is nothing to resume this way.
std::optional<RivuRunCheckpoint> FoundationActiveRunExecutor::recoverableIntegrationCheckpoint()
    const {
  const RivuRun& run = m_state.context.run;
  if (run.checkpoints.empty()) return std::nullopt;
  const RivuRunCheckpoint& last = run.checkpoints.back();
  // The newest checkpoint must report a ready worker, even if an older one is the one returned
  // below.
  if (!last.handoff || last.handoff->workerOutcome != "ready") return std::nullopt;
  const std::string nextAction = text::trim(last.handoff->nextAction);
  bool integrationNext = false;
  for (const std::string_view action : kIntegrationNextActions) {
    integrationNext = integrationNext || nextAction == action;
  }
  const std::optional<std::string> candidateCheckpoint = given(run.candidateCheckpointId);
  const std::optional<std::string> draftCheckpoint = given(run.draftPullRequestCheckpointId);
  const std::optional<std::string> candidateRevision = given(run.candidateRevision);
  const std::optional<std::string> draftHead = given(run.draftPullRequestHeadSha);
  // Any single sign is enough. A validation id, a pull request number or a next action opens this
  // gate without naming a checkpoint, so such a run may end at the fallback.
  if (!candidateCheckpoint && !given(run.candidateValidationId) && !draftCheckpoint &&
      !run.draftPullRequestNumber && !integrationNext) {
    return std::nullopt;
  }
  // Newest first, with the four matches equal in rank. If the candidate id names the first
  // checkpoint and the draft head is the commit of the second, the second is returned.
  for (auto it = run.checkpoints.rbegin(); it != run.checkpoints.rend(); ++it) {
    if ((candidateCheckpoint && it->id == *candidateCheckpoint) ||
        (draftCheckpoint && it->id == *draftCheckpoint) ||
        (candidateRevision && it->commitSha == *candidateRevision) ||
        (draftHead && it->commitSha == *draftHead)) {
      return *it;
    }
  }
  // Nothing matched by id or commit, so the newest checkpoint stands in.
  return last;
}

// Requires a candidate id and revision, and the newest checkpoint must hold exactly that revision;
// otherwise it throws rather than integrate a different commit.
RivuRunCheckpoint FoundationActiveRunExecutor::completedTicketLaneCheckpointFromRun() const {
  const RivuRun& run = m_state.context.run;
  const std::optional<std::string> checkpointId = given(run.candidateCheckpointId);
  const std::optional<std::string> revision = given(run.candidateRevision);
  if (run.checkpoints.empty() || !checkpointId || !revision ||
      run.checkpoints.back().commitSha != *revision) {
    throw PlatformStateError(
        "The recoverable integration does not identify its exact latest ticket checkpoint.");
  }
  RivuRunCheckpoint checkpoint = run.checkpoints.back();
  // Only the copy takes the candidate's id; the run's own checkpoint list is unchanged.
  checkpoint.id = *checkpointId;
  return checkpoint;
}

}  // namespace trevix
