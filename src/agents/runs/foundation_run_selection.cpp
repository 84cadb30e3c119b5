#include "agents/runs/foundation_run_selection.h"

#include "base/text.h"
#include "models/rivu_workspace_settings.h"

#include <algorithm>
#include <tuple>

namespace trevix {

namespace {

std::optional<std::string> selectionProvider(const std::optional<std::string>& provider) {
  if (!provider) return std::nullopt;
  std::string trimmed = text::trim(*provider);
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
}

}  // namespace

bool FoundationRunSelection::claimablePhase(const RivuRun& run) {
  return run.phase == RivuRunPhase::waitingForHost || run.phase == RivuRunPhase::queued;
}

bool FoundationRunSelection::unleased(const RivuRun& run, Instant now) {
  if (!run.leaseSessionId || run.leaseSessionId->empty()) return true;
  if (run.sessionBoundLease == true) return false;
  const std::optional<Instant> expiry =
      run.leaseExpiresAtIso8601 ? parseIso8601(*run.leaseExpiresAtIso8601) : std::nullopt;
  return !expiry || *expiry <= now;
}

std::optional<FoundationRunContext> FoundationRunSelection::next(
    const std::vector<FoundationRunContext>& candidates, Instant now,
    const std::set<std::string>& recoveryRuns) {
  const FoundationRunContext* chosen = nullptr;
  const auto order = [](const FoundationRunContext& c) {
    return std::make_tuple(-c.run.priority, c.run.createdAtIso8601, c.run.id);
  };
  for (const FoundationRunContext& candidate : candidates) {
    if (!recoveryRuns.empty()) {
      if (!recoveryRuns.contains(candidate.run.id)) continue;
    } else if (!claimablePhase(candidate.run) || !unleased(candidate.run, now) ||
               candidate.ticket.lifecycle != RivuTicketLifecycle::queued) {
      continue;
    }
    if (!chosen || order(candidate) < order(*chosen)) chosen = &candidate;
  }
  return chosen ? std::optional<FoundationRunContext>(*chosen) : std::nullopt;
}

std::optional<std::string> FoundationRunSelection::backendFor(
    const FoundationRunContext& context, const RivuWorkspaceSettings& settings) {
  if (auto run = selectionProvider(context.run.agentBackend)) return run;
  if (auto ticket = selectionProvider(context.ticket.ticket.agentBackend)) return ticket;
  return selectionProvider(settings.agentBackend);
}

}  // namespace trevix
