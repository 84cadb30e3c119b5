// Binding a project of 1,000 tickets in the embedded backend until the board is first live: the
// synchronizer's first batch, the range reconcile of six sections and the reconciliation into the
// collection state, as a project switch does it (a new provider each iteration, no cache).

#include "base/async/future.h"
#include "bench_board_project.h"
#include "shell/navigation/navigation_provider.h"
#include "tickets/actions/ticket_actions_provider_impl.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {
namespace {

// Measures a project switch from the selection to a live board. The fixture is built once outside
// the timed loop; each iteration makes a provider and a navigation that refer to each other, adds
// a listener, selects the project and blocks on a future which that listener completes. The
// gateway forwards the three board reads to the foundation gateway and answers the other calls
// with fixed values. The listener has to be added before the selection, and disposal closes the
// iteration.
constexpr int kBindTickets = 1'000;
constexpr const char* kBindOrganization = bench::BenchBoardProject::kOrganization;

// The board's reads through the foundation gateway; nothing else of the workspace is needed here.
class FoundationBoardGateway final : public TicketBoardGateway {
 public:
  explicit FoundationBoardGateway(std::shared_ptr<RivuFoundationGatewayImpl> foundation)
      : m_foundation(std::move(foundation)) {}

  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string projectId) override {
    return m_foundation->observeTicketBoardEvents(kBindOrganization, std::move(projectId));
  }
  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string projectId, std::vector<std::string> ticketIds) override {
    return m_foundation->readTicketBoardEntries(kBindOrganization, std::move(projectId),
                                                std::move(ticketIds));
  }
  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(
      std::string projectId, RivuTicketBoardSection section,
      std::optional<std::string> afterBoardOrder) override {
    // The foundation call takes the page cursor first and the section last, unlike the two reads
    // above, which begin with the organization.
    return m_foundation->loadTicketBoardPage(std::move(afterBoardOrder), kBindOrganization,
                                             std::move(projectId), section);
  }
  // No job list is ever added to the controller, so the board has to become live on its tickets
  // alone.
  Stream<std::vector<RivuJob>> observeJobs(std::string) override { return m_jobs.stream(); }
  QCoro::Task<std::optional<RivuTicket>> readTicket(std::string, std::string) override {
    co_return std::nullopt;
  }
  QCoro::Task<void> queueTicket(RivuTicket, bool) override { co_return; }
  QCoro::Task<void> removeQueuedTicket(RivuJob) override { co_return; }
  QCoro::Task<void> deleteTicket(RivuTicket) override { co_return; }
  QCoro::Task<void> controlWorkspaceRun(RivuRunControlAction, RivuJob) override { co_return; }
  QCoro::Task<void> cancelJob(RivuJob) override { co_return; }
  QCoro::Task<void> authorizeWorkspaceTicketMerge(RivuJob, RivuTicket) override { co_return; }
  QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket) override { co_return ticket; }
  QCoro::Task<RivuJob> readWorkspaceJob(RivuJob job) override { co_return job; }
  QCoro::Task<void> reorderTicket(RivuWorkspaceTicketMove) override { co_return; }
  std::shared_ptr<TicketProposalActions> proposalActions() override { return m_proposals; }
  // With no stored board to offer, the tickets can only come from the foundation reads.
  std::optional<Value> readTicketBoardAvailable(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  QCoro::Task<void> saveTicketBoard(std::string, std::string, Value) override { co_return; }
  QCoro::Task<void> mergeIntoCache(Value, std::string) override { co_return; }

 private:
  class NoProposals final : public TicketProposalActions {
   public:
    std::vector<RivuProposalAction> actions() const override { return {}; }
    bool isAcknowledged(const RivuProposalAction&) const override { return false; }
    bool isCurrent() const override { return true; }
  };

  std::shared_ptr<RivuFoundationGatewayImpl> m_foundation;
  StreamController<std::vector<RivuJob>> m_jobs{StreamKind::Broadcast};
  std::shared_ptr<NoProposals> m_proposals = std::make_shared<NoProposals>();
};

struct BindBoard : bench::BenchBoardProject {
  BindBoard() : BenchBoardProject(kBindTickets) {}

  // The base class is constructed before this initialiser runs, so the foundation already exists
  // when the gateway takes it.
  std::shared_ptr<FoundationBoardGateway> gateway =
      std::make_shared<FoundationBoardGateway>(foundation);
};

// Turns the future into a task for waitFor. The parameter is taken by value so that the coroutine
// frame owns it while suspended.
QCoro::Task<void> awaitLive(Future<void> live) {
  co_await live;
}

// Timing is not paused inside the loop, so building and disposing the provider count in the result
// as well as the binding.
void BM_BindUntilTheBoardIsLive(benchmark::State& state) {
  BindBoard b;
  for (auto _ : state) {
    // Declared empty first because the navigation's callback captures this variable by reference
    // while the provider needs the navigation. It must be filled before a selection runs the
    // callback.
    std::shared_ptr<TicketActionsProviderImpl> provider;
    auto navigation = std::make_shared<NavigationProviderImpl>(
        "", [&provider](std::string id) { return provider->bindProject(std::move(id)); });
    provider = TicketActionsProviderImpl::create(
        {.accountId = "bench",
         .cacheEnabled = false,
         .gateway = b.gateway,
         .navigation = std::make_shared<TicketNavigationAdapter>(
             navigation, [](std::string) -> std::optional<RivuProject> { return std::nullopt; },
             [](std::string, bool) -> QCoro::Task<void> { co_return; }),
         .clock = &b.clock});
    Completer<void> live;
    provider->addListener([&] {
      const TicketBoardSyncState sync = provider->synchronizationFor(b.projectId);
      // Tickets must be present too, so an empty snapshot does not stop the clock. The condition
      // can hold again on later notifications, hence tryComplete.
      if (sync.hasSnapshot && !sync.isSynchronizing && !provider->tickets().empty()) {
        live.tryComplete();
      }
    });
    QCoro::waitFor(navigation->selectProject(b.projectId));
    // The selection's own task may end before the board is live; this second wait ends only once
    // the listener has seen it.
    QCoro::waitFor(awaitLive(live.future()));
    benchmark::DoNotOptimize(provider->tickets().size());
    provider->dispose();
  }
}
BENCHMARK(BM_BindUntilTheBoardIsLive)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevix
