// One scheduling pass's choice of the next run: run selection over the catalog of an account with
// 5,000 claimable runs in 300 projects, as a host with both providers sees it. A third of the
// projects already have an active ticket (their queued tickets wait), a tenth of the runs are
// leased by another host, some ask for a provider or a capability this host lacks, and creation
// times are written with fractions of different widths.
//
// Last measured in Release on a machine shared by other builds (load average 15): one pass over
// 5,000 runs in 300 projects 7.6 ms (500 runs in 30 projects 0.4 ms); asking the project rule of
// each run on its own instead, 150 ms.

#include "agents/runs/foundation_run_selection.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_workspace_settings.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace trevix;

constexpr const char* kSelectionBenchHost = "host-bench";

std::vector<FoundationRunContext> selectionBenchCatalog(int runs, int projects) {
  std::vector<FoundationRunContext> contexts;
  contexts.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    const int project = i % projects;
    FoundationRunContext context;
    context.project.id = "project-" + std::to_string(project);
    context.project.organizationId = "org-" + std::to_string(project % 7);
    context.project.repositoryId = "repo-" + std::to_string(project % 40);
    context.repository.id = context.project.repositoryId;
    context.ticket.organizationId = context.project.organizationId;
    // The first run of every third project is its active ticket.
    context.ticket.lifecycle = project % 3 == 0 && i < projects ? RivuTicketLifecycle::active
                                                                : RivuTicketLifecycle::queued;
    context.ticket.ticket.id = "ticket-" + std::to_string(i);
    if (i % 11 == 0) context.ticket.ticket.agentBackend = "claude";
    RivuRun& run = context.run;
    run.id = "run-" + std::to_string(i);
    run.organizationId = context.project.organizationId;
    run.ticketId = context.ticket.ticket.id;
    run.phase = i % 5 == 0 ? RivuRunPhase::waitingForHost : RivuRunPhase::queued;
    run.priority = i % 4 == 0 ? 100 : 0;
    const int second = i % 60;
    const std::string fraction = i % 3 == 0 ? "" : (i % 3 == 1 ? ".5" : ".123456");
    run.createdAtIso8601 = "2026-12-16T10:" + std::to_string(10 + i % 50) + ":" +
                           (second < 10 ? "0" : "") + std::to_string(second) + fraction + "Z";
    if (i % 10 == 0) {
      run.sessionBoundLease = true;
      run.leaseHostId = "another-host";
      run.leaseSessionId = "another-session";
    }
    if (i % 13 == 0) run.requiredHostCapabilities = std::vector<std::string>{"xcode-16"};
    contexts.push_back(std::move(context));
  }
  return contexts;
}

RivuHostCapabilities selectionBenchCapabilities() {
  RivuHostCapabilities capabilities;
  capabilities.canExecuteRuns = true;
  capabilities.capabilityKeys = {"git-worktrees-v1"};
  for (int repository = 0; repository < 40; ++repository) {
    capabilities.materializedRepositoryIds.push_back("repo-" + std::to_string(repository));
  }
  capabilities.linkedAgentBackends = {"codex", "claude"};
  capabilities.healthyAgentBackends = {"codex", "claude"};
  for (const char* backend : {"codex", "claude"}) {
    capabilities.agentBackendUsageByBackend[backend] =
        Value{{"windows", Value::array({Value{{"id", "five_hour"}, {"limited", false}},
                                        Value{{"id", "weekly"}, {"limited", false}}})}};
  }
  capabilities.remainingUsagePercentByBackend["codex"] = 80;
  capabilities.remainingUsagePercentByBackend["claude"] = 60;
  return capabilities;
}

void BM_RunSelectionPass(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  const int projects = static_cast<int>(state.range(1));
  const std::vector<FoundationRunContext> contexts = selectionBenchCatalog(runs, projects);
  const RivuHostCapabilities capabilities = selectionBenchCapabilities();
  const RivuHostLaunchIdentity identity(kSelectionBenchHost, "session-bench", "proof");
  const RivuWorkspaceSettings settings;
  const std::set<std::string> recovery;
  const Instant now = *parseIso8601("2026-12-16T11:00:00Z");
  std::string chosen;
  for (auto _ : state) {
    const std::optional<FoundationRunContext> next =
        FoundationRunSelection::next(capabilities, contexts, identity, now, recovery, settings);
    benchmark::DoNotOptimize(next);
    if (next) chosen = next->run.id;
  }
  state.SetLabel("next " + chosen);
  state.counters["runs"] = runs;
}
// For comparison: the same choice asking the one-active-ticket rule of each run on its own,
// which scans the whole catalog once per eligible run.
void BM_RunSelectionPerRunProjectScan(benchmark::State& state) {
  const std::vector<FoundationRunContext> contexts =
      selectionBenchCatalog(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const RivuHostCapabilities capabilities = selectionBenchCapabilities();
  const RivuHostLaunchIdentity identity(kSelectionBenchHost, "session-bench", "proof");
  const RivuWorkspaceSettings settings;
  const Instant now = *parseIso8601("2026-12-16T11:00:00Z");
  for (auto _ : state) {
    const FoundationRunContext* chosen = nullptr;
    for (const FoundationRunContext& context : contexts) {
      if (!FoundationRunSelection::isEligible(capabilities, context, identity, now, {}, settings) ||
          !FoundationRunSelection::canClaimForProject(context, contexts)) {
        continue;
      }
      if (!chosen || FoundationRunSelection::compare(context, *chosen) < 0) chosen = &context;
    }
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_RunSelectionPerRunProjectScan)->Args({5000, 300})->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RunSelectionPass)->Args({5000, 300})->Args({500, 30})->Unit(benchmark::kMillisecond);

}  // namespace
