// The Main Chat scheduler's claim pass over a large account: 500 projects, each with its own lane
// subscription and a lane that asks for host work, claimed one after the other from a backend
// that answers at once with no lease. "Subscribe and claim" also builds the catalog and its 500
// lane subscriptions; "claim pass" measures the pass alone (ordering, reservation, one claim per
// project). The journal is empty, as on a host with nothing to recover.
//
// Last measured in Release on two pinned cores of a shared machine (load 7 to 12): subscribe and
// claim 6.9 ms, claim pass 3.3 ms (medians of three repetitions).

#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/host/main_chat/foundation_main_chat_local_integration_store_impl.h"
#include "agents/support/unscripted_conversation_gateway.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "base/clock.h"

#include <benchmark/benchmark.h>
#include <QtCore/QCoreApplication>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

// The constructor's loop and the size of each pass both follow from this number, so timings are
// comparable only between runs that use the same value.
constexpr int kClaimBenchProjects = 500;

class ClaimBenchGateway final : public test::UnscriptedProjectConversationGateway {
 public:
  // Builds a project's lane the first time it is observed and hands out the same controller's
  // stream on later calls, so a second subscription to "project-7" adds no second lane. The
  // organization argument is ignored, so project ids have to be unique across organizations.
  Stream<std::optional<RivuMainChatLane>> observeMainChatLane(
      std::string_view, std::string_view projectId) const override {
    // The lane is added before the caller receives the stream, so the controller has to replay its
    // last value. Without that, a new subscriber would wait for a change that never comes.
    auto [entry, inserted] = lanes.try_emplace(std::string(projectId), StreamKind::ReplayLast);
    if (inserted) {
      RivuMainChatLane lane;
      lane.status = RivuMainChatChangeStatus::mergeAuthorized;
      lane.currentGenerationId = "gen-" + std::string(projectId);
      lane.scopeRevision = 1;
      lane.mergeAuthorizationState = "authorized";
      lane.updatedAtIso8601 = "2026-03-01T00:00:00.000Z";
      entry->second.add(lane);
    }
    return entry->second.stream();
  }
  // Counts the request and completes without awaiting anything, so no simulated backend delay
  // enters the figures. An empty result means no lease was granted, and no project moves on to
  // host work.
  QCoro::Task<std::optional<RivuMainChatLaneLease>> claimMainChatChange(
      RivuHostLaunchIdentity, std::string, std::string, std::optional<std::string>,
      std::optional<std::int64_t>) const override {
    ++claims;
    co_return std::nullopt;
  }

  // Both members are mutable because the gateway interface is const. Map nodes stay in place on
  // insertion, so adding a project does not move the controllers of earlier ones.
  mutable std::map<std::string, StreamController<std::optional<RivuMainChatLane>>> lanes;
  mutable long claims = 0;
};

class EmptyClaimBenchJournal final : public FoundationMainChatLocalIntegrationStore {
 public:
  void write(const std::string&, const FoundationPendingMainChatLocalIntegration&) const override {}
  std::optional<FoundationPendingMainChatLocalIntegration> read(const std::string&,
                                                                const std::string&,
                                                                const std::string&,
                                                                const std::string&) const override {
    return std::nullopt;
  }
  void remove(const std::string&, const FoundationPendingMainChatLocalIntegration&) const override {
  }
  std::vector<FoundationPendingMainChatLocalIntegration> pendingRecords(
      const RivuHostLaunchIdentity&) const override {
    return {};
  }
};

// Qt keeps references to argc and argv for the application's whole life, hence the static storage.
// The function-local static also gives both benchmarks the single application object that Qt
// allows in a process.
QCoreApplication& claimBenchApplication() {
  static int argc = 1;
  static char name[] = "trevix_main_chat_claim_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// The scheduler receives the raw address of `clock`, so a host must stay where it was built. The
// clock is declared first and is therefore destroyed after the host's own reference to the
// scheduler.
struct ClaimBenchHost {
  SystemClock clock;
  std::shared_ptr<ClaimBenchGateway> gateway = std::make_shared<ClaimBenchGateway>();
  std::shared_ptr<FoundationMainChatChangeScheduler> scheduler;
  std::vector<RivuFoundationProject> projects;

  ClaimBenchHost() {
    scheduler = std::make_shared<FoundationMainChatChangeScheduler>(
        FoundationMainChatChangeScheduler::Collaborators{
            .conversations = gateway,
            .sourceWork = std::make_shared<FoundationSourceWorkCoordinator>(),
            .journal = std::make_shared<EmptyClaimBenchJournal>(),
            .identityProvider =
                [] {
                  return std::optional(
                      RivuHostLaunchIdentity("0f8fad5b-d9cb-469f-a165-70867728950e",
                                             "7c9e6679-7425-40de-944b-e07fc1f90ae7", "proof"));
                },
            .eligibility = [] { return true; },
            .clock = &clock,
        });
    // Activity days cycle through 18 values: index 0 gives 2026-02-10, index 17 gives 2026-02-27
    // and index 18 is back at 2026-02-10. Activity order thus differs from index order and
    // contains many ties. Starting at 10 keeps each day at two digits without padding.
    for (int index = 0; index < kClaimBenchProjects; ++index) {
      RivuFoundationProject project;
      project.id = "project-" + std::to_string(index);
      project.organizationId = "org-1";
      project.repositoryId = "repo-1";
      project.recentActivityAtIso8601 =
          "2026-02-" + std::to_string(10 + index % 18) + "T00:00:00.000Z";
      projects.push_back(std::move(project));
    }
  }

  // The repository and organization ids must match those the constructor gave every project. The
  // repository goes into the catalog before the projects that name it.
  void subscribe() {
    RivuRepository repository;
    repository.id = "repo-1";
    repository.organizationId = "org-1";
    repository.sourceControlProvider = "local";
    scheduler->start();
    scheduler->catalog().synchronizeRepositories("org-1", {repository});
    scheduler->catalog().synchronizeProjects("org-1", projects);
  }

  // Runs events until nothing is scheduled and no claim is under way. Both conditions are needed,
  // because a pass may have left the schedule while its claims still run. There is no time limit,
  // so a claim that never completed would keep this looping.
  void runPasses() {
    while (scheduler->schedulePending() || scheduler->claiming()) {
      QCoreApplication::processEvents();
    }
  }
};

void BM_MainChatSubscribeAndClaim(benchmark::State& state) {
  claimBenchApplication();
  long claims = 0;
  for (auto _ : state) {
    ClaimBenchHost host;
    host.subscribe();
    host.runPasses();
    claims += host.gateway->claims;
    // Disposal is cleanup and not part of a pass, so the timer stops around it.
    state.PauseTiming();
    host.scheduler->dispose();
    state.ResumeTiming();
  }
  // Each iteration has its own gateway whose count starts at zero, so the sum divided by the
  // iterations is the mean per host. Three iterations of 500 claims would give 1500 / 3 = 500.
  state.counters["claims/pass"] =
      benchmark::Counter(static_cast<double>(claims) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MainChatSubscribeAndClaim)->Unit(benchmark::kMillisecond);

void BM_MainChatClaimPass(benchmark::State& state) {
  claimBenchApplication();
  ClaimBenchHost host;
  // The first subscription and its passes run before the timed loop, so the loop finds the catalog
  // filled and the lanes already observed.
  host.subscribe();
  host.runPasses();
  for (auto _ : state) {
    // runPasses() returns at once when nothing is pending, so each iteration has to ask for new
    // work first.
    host.scheduler->resumePendingWork();
    host.runPasses();
  }
  host.scheduler->dispose();
}
BENCHMARK(BM_MainChatClaimPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevix
