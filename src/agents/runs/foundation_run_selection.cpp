/*
 * Chooses a run for this machine by filtering the given contexts and taking the first one in a
 * fixed order. `next` drops queued tickets of busy projects, passes the rest through `isEligible`
 * and keeps the smallest by `compare`. `isEligible` in turn asks `backendFor` for a provider, and
 * whatever that returns has passed `backendHasCapacity`, so the capacity rules stay in one place.
 * A run whose local integration this machine still owes takes a shorter path that needs no
 * provider. The answer is computed from the arguments alone and holds only for the snapshot passed
 * in.
 */
#include "agents/runs/foundation_run_selection.h"

#include "base/text.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_workspace_settings.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

// Every tie between providers goes to the earlier one.
constexpr std::array<std::string_view, 2> kSelectionProviders = {"codex", "claude"};

bool selectionBlank(const std::optional<std::string>& value) {
  return !value || text::isBlank(*value);
}

// Exact, case-sensitive match: "Claude" is not found in a list that holds "claude", so
// `backendFor` lowers a requested name before it is looked up.
bool selectionListed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool selectionKnownProvider(std::string_view backend) {
  return std::find(kSelectionProviders.begin(), kSelectionProviders.end(), backend) !=
         kSelectionProviders.end();
}

// The pointer leads into the capabilities' own map and is valid only while that map is unchanged.
// Null stands for a missing entry and for one that is not an object, so callers can look up keys
// after a null check.
const Value* selectionUsageOf(const RivuHostCapabilities& capabilities, std::string_view backend) {
  const auto found = capabilities.agentBackendUsageByBackend.find(std::string(backend));
  if (found == capabilities.agentBackendUsageByBackend.end() || !found->second.is_object()) {
    return nullptr;
  }
  return &found->second;
}

std::optional<double> selectionRemaining(const RivuHostCapabilities& capabilities,
                                         std::string_view backend) {
  const auto found = capabilities.remainingUsagePercentByBackend.find(std::string(backend));
  if (found == capabilities.remainingUsagePercentByBackend.end()) return std::nullopt;
  return found->second;
}

// Only a JSON true limits a window. A missing key is read as null and counts as not limited, as
// does a window that is not an object.
bool selectionLimited(const Value& window) {
  return window.is_object() && window.value("limited", Value()) == Value(true);
}

// This machine holds an authorized local integration of the run whose outcome is not recorded:
// it must finish or roll it back whatever the member asked.
bool selectionOwnLocalIntegration(const RivuRun& run, const RivuHostLaunchIdentity& identity) {
  // Either record id ends the exception. The run then falls under the ordinary rules, where its
  // control request alone makes `isEligible` refuse it.
  return run.controlRequest.has_value() && !selectionBlank(run.localIntegrationAuthorizationId) &&
         selectionBlank(run.mergeRecordId) && selectionBlank(run.defaultBranchTipRecordId) &&
         run.localIntegrationHostId == identity.hostId();
}

// A session-bound lease is judged by host and session and its expiry is not read; any other lease
// is judged by its expiry. On host H in session S2, a bound lease of H/S1 is free, H/S2 is held,
// and G/S1 is held because the identity says nothing about another host's sessions.
bool selectionLeased(const RivuRun& run, const RivuHostLaunchIdentity& identity, Instant now) {
  if (run.sessionBoundLease == true) {
    // A session-bound lease of an earlier launch of this machine holds nothing any more.
    if (!run.leaseHostId || !run.leaseSessionId) return false;
    return *run.leaseHostId != identity.hostId() || *run.leaseSessionId == identity.sessionId();
  }
  const std::optional<Instant> expiry =
      run.leaseExpiresAtIso8601 ? parseIso8601(*run.leaseExpiresAtIso8601) : std::nullopt;
  // Strictly later: a lease that expires exactly at `now` is already free. A missing expiry, or
  // one that yields no time, counts as no lease.
  return expiry && *expiry > now;
}

bool selectionTicketArchived(const RivuFoundationTicket& ticket) {
  return !selectionBlank(ticket.archivedAtIso8601);
}

}  // namespace

// A phase added to the enum falls into the default and becomes claimable, so one that must wait
// needs its own case here.
bool FoundationRunSelection::claimablePhase(RivuRunPhase phase) {
  switch (phase) {
    case RivuRunPhase::awaitingMergeAuthorization:
    case RivuRunPhase::paused:
    case RivuRunPhase::completed:
    case RivuRunPhase::failed:
    case RivuRunPhase::cancelled:
      return false;
    default:
      return true;
  }
}

std::optional<FoundationRunContext> FoundationRunSelection::next(
    const RivuHostCapabilities& capabilities, const std::vector<FoundationRunContext>& contexts,
    const RivuHostLaunchIdentity& identity, Instant now,
    const std::set<std::string>& recoveryRunIds, const RivuWorkspaceSettings& settings) {
  // The projects with a non-archived active ticket, gathered once: `canClaimForProject` asked of
  // each run would scan the whole list once per run.
  std::set<std::pair<std::string_view, std::string_view>> busyProjects;
  // The string views in the set point into `contexts`, which must stay unchanged during the call.
  // Filling the set from temporary strings would leave them dangling.
  for (const FoundationRunContext& context : contexts) {
    if (context.ticket.lifecycle == RivuTicketLifecycle::active &&
        !selectionTicketArchived(context.ticket)) {
      busyProjects.emplace(context.project.organizationId, context.project.id);
    }
  }
  const FoundationRunContext* chosen = nullptr;
  for (const FoundationRunContext& context : contexts) {
    // The same rule as `canClaimForProject`; change both together. Only queued tickets are held
    // back: an active ticket puts its own project in the set and would otherwise block itself.
    if (context.ticket.lifecycle == RivuTicketLifecycle::queued &&
        busyProjects.contains({context.project.organizationId, context.project.id})) {
      continue;
    }
    if (!isEligible(capabilities, context, identity, now, recoveryRunIds, settings)) continue;
    // Strictly less, so on a full tie the earlier context in the list stays. With priorities 1, 3,
    // 3 and the last one created before the second, `chosen` moves from the first to the second to
    // the third.
    if (!chosen || compare(context, *chosen) < 0) chosen = &context;
  }
  return chosen ? std::optional<FoundationRunContext>(*chosen) : std::nullopt;
}

// The order by instant matters for times such as "10:00:00Z" and "10:00:00.5Z": as text the second
// sorts first, since "." comes before "Z", though it is half a second later.
int FoundationRunSelection::compare(const FoundationRunContext& a, const FoundationRunContext& b) {
  if (a.run.priority != b.run.priority) return a.run.priority > b.run.priority ? -1 : 1;
  // By instant: text order misplaces times written with different fraction widths.
  if (const auto created = compareIso8601Times(a.run.createdAtIso8601, b.run.createdAtIso8601);
      created != 0) {
    return created < 0 ? -1 : 1;
  }
  const int id = text::compareUtf16(a.run.id, b.run.id);
  return id < 0 ? -1 : (id > 0 ? 1 : 0);
}

bool FoundationRunSelection::canClaimForProject(const FoundationRunContext& context,
                                                const std::vector<FoundationRunContext>& contexts) {
  if (context.ticket.lifecycle != RivuTicketLifecycle::queued) return true;
  // `context` may itself be in the list: its ticket is queued here, so it cannot match the test
  // for an active one.
  return std::none_of(contexts.begin(), contexts.end(), [&](const FoundationRunContext& other) {
    return other.project.organizationId == context.project.organizationId &&
           other.project.id == context.project.id &&
           other.ticket.lifecycle == RivuTicketLifecycle::active &&
           !selectionTicketArchived(other.ticket);
  });
}

bool FoundationRunSelection::isEligible(const RivuHostCapabilities& capabilities,
                                        const FoundationRunContext& context,
                                        const RivuHostLaunchIdentity& identity, Instant now,
                                        const std::set<std::string>& recoveryRunIds,
                                        const RivuWorkspaceSettings& settings) {
  const RivuRun& run = context.run;
  // The exception lifts the archive and control request refusals and the capability and provider
  // checks. Phase, lease, requested host, repository and ticket lifecycle still apply.
  const bool ownIntegration = selectionOwnLocalIntegration(run, identity);
  if (run.phase == RivuRunPhase::completed || run.phase == RivuRunPhase::failed ||
      run.phase == RivuRunPhase::cancelled) {
    return false;
  }
  if (!ownIntegration && (selectionTicketArchived(context.ticket) || run.controlRequest)) {
    return false;
  }
  if (!claimablePhase(run.phase)) return false;
  // A live lease bars the run unless the caller lists it for recovery and this host is the lessee.
  // Both are needed: a listed run leased to another host stays barred.
  if (selectionLeased(run, identity, now) &&
      (!recoveryRunIds.contains(run.id) || run.leaseHostId != identity.hostId())) {
    return false;
  }
  // A blank requested host leaves the run open to any host. The blank test also guards the
  // dereference.
  if (!selectionBlank(run.requestedHostId) && *run.requestedHostId != identity.hostId()) {
    return false;
  }
  if (capabilities.canExecuteRuns != true ||
      !selectionListed(capabilities.materializedRepositoryIds, context.project.repositoryId)) {
    return false;
  }
  if (!ownIntegration) {
    if (run.requiredHostCapabilities) {
      for (const std::string& key : *run.requiredHostCapabilities) {
        if (!selectionListed(capabilities.capabilityKeys, key)) return false;
      }
    }
    // No value means that no provider has capacity now; the run is passed over and can be taken in
    // a later call.
    const std::optional<std::string> backend = backendFor(capabilities, context, settings);
    if (!backend || !backendHasCapacity(*backend, capabilities, settings)) return false;
  }
  // Any other lifecycle is refused, even for an owed integration. The one-active-ticket rule is
  // not checked here, so a caller other than `next` has to ask `canClaimForProject` too.
  return context.ticket.lifecycle == RivuTicketLifecycle::queued ||
         context.ticket.lifecycle == RivuTicketLifecycle::active;
}

// Tries candidates in order of preference and skips the excluded one at each step, so a caller can
// ask for a replacement provider. A request is a preference, not a demand: when it is unknown,
// excluded or without capacity, the search goes on.
std::optional<std::string> FoundationRunSelection::backendFor(
    const RivuHostCapabilities& capabilities, const FoundationRunContext& context,
    const RivuWorkspaceSettings& settings, const std::optional<std::string>& excludedBackend) {
  const auto excluded = [&](std::string_view backend) {
    return excludedBackend && *excludedBackend == backend;
  };
  for (const std::optional<std::string>* asked :
       {&context.run.agentBackend, &context.ticket.ticket.agentBackend}) {
    if (!*asked) continue;
    // " Codex " becomes "codex", the spelling used by the provider list and by the lookups in the
    // capabilities.
    const std::string backend = text::toLower(text::trim(**asked));
    if (excluded(backend) || !selectionKnownProvider(backend)) continue;
    if (backendHasCapacity(backend, capabilities, settings)) return backend;
  }
  if (!excluded("claude") && fiveHourAllowanceAvailable(capabilities, settings)) {
    return std::string("claude");
  }
  if (const std::string resolved = settings.resolvedAgentBackend();
      !excluded(resolved) && backendHasCapacity(resolved, capabilities, settings)) {
    return resolved;
  }
  // Reached when no preferred provider fits. With 40 left for codex and 70 for claude, claude
  // wins; with 50 each, codex stays.
  std::optional<std::string> best;
  double bestRemaining = 0;
  for (const std::string_view provider : kSelectionProviders) {
    const std::string backend(provider);
    if (excluded(backend) || !backendHasCapacity(backend, capabilities, settings)) continue;
    const double remaining = selectionRemaining(capabilities, backend).value_or(0);
    // Strictly more: a tie keeps the earlier provider.
    if (!best || remaining > bestRemaining) {
      best = backend;
      bestRemaining = remaining;
    }
  }
  return best;
}

// A conjunction in which missing data counts against the backend: an unlisted name, absent usage
// or an absent remaining figure all mean no capacity.
bool FoundationRunSelection::backendHasCapacity(const std::string& backend,
                                                const RivuHostCapabilities& capabilities,
                                                const RivuWorkspaceSettings& settings) {
  if (!settings.backendEnabled(backend)) return false;
  // Only an absent list falls back to the healthy backends. A list that is present but empty
  // admits none.
  const std::vector<std::string>& listed = capabilities.enabledAgentBackends
                                               ? *capabilities.enabledAgentBackends
                                               : capabilities.healthyAgentBackends;
  if (!selectionListed(listed, backend)) return false;
  if (!selectionListed(capabilities.linkedAgentBackends, backend) ||
      !selectionListed(capabilities.healthyAgentBackends, backend)) {
    return false;
  }
  const Value* usage = selectionUsageOf(capabilities, backend);
  if (usage && usage->value("exhausted", Value()) == Value(true)) return false;
  // A backend that reports no usage windows has no known capacity.
  const auto windows = usage ? usage->find("windows") : Value::const_iterator();
  // `usage` is tested first because `windows` is a default iterator when it is null and must not
  // be compared then.
  if (!usage || windows == usage->end() || !windows->is_array() || windows->empty()) return false;
  if (std::any_of(windows->begin(), windows->end(), selectionLimited)) return false;
  const std::optional<double> remaining = selectionRemaining(capabilities, backend);
  const double reserve =
      static_cast<double>(settings.agentBackendReservePercentFor(backend).value_or(0));
  // Strictly more than the reserve: with a reserve of 10, 10 left is refused and 10.5 passes.
  // Without a reserve, 0 left is refused.
  return remaining && *remaining > reserve;
}

bool FoundationRunSelection::fiveHourAllowanceAvailable(const RivuHostCapabilities& capabilities,
                                                        const RivuWorkspaceSettings& settings) {
  const Value* usage = selectionUsageOf(capabilities, "claude");
  if (!usage) return false;
  const auto windows = usage->find("windows");
  if (windows == usage->end() || !windows->is_array()) return false;
  // A string id is unwrapped because its dump would carry quotes and not match; other types are
  // dumped, since reading them as a string would throw.
  const auto fiveHour = std::find_if(windows->begin(), windows->end(), [](const Value& window) {
    if (!window.is_object()) return false;
    const auto id = window.find("id");
    if (id == window.end()) return false;
    return (id->is_string() ? id->get<std::string>() : id->dump()) == "five_hour";
  });
  if (fiveHour == windows->end() || selectionLimited(*fiveHour)) return false;
  // An open five-hour window is not enough: another limited window, or too little left over the
  // reserve, still refuses Claude.
  return backendHasCapacity("claude", capabilities, settings);
}

}  // namespace trevix
