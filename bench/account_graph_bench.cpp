// An account's graph of user-interface providers: built and warmed from a client cache of 50
// projects and 12 ticket boards, up to the first notification of its change source that shows
// the cached projects; and an account switch, the next account's graph built and the previous
// one disposed. Features not in the application yet are their least providers; the project
// catalog here decodes the cached projects as the real one folds them into its state.

#include "agents/availability/agent_availability_provider_impl.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "base/value.h"
#include "models/rivu_project.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/bindings/least_feature_providers.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/notifications/notifications_provider.h"
#include "shell/preferences/preferences_provider_impl.h"

#include <benchmark/benchmark.h>
#include <QtCore/QEventLoop>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

// Board keys use the same index as project ids, so the first 12 of the 50 projects (project-0 to
// project-11) have a board and the other 38 have none. At 40 tickets a board the cache holds 480
// tickets.
constexpr int kCachedProjects = 50;
constexpr int kCachedBoards = 12;

// Each benchmark calls this once before its timed loop and passes the result on by const
// reference, so building the cache costs no measured time and each graph starts from the same
// data.
Value accountCache() {
  Value projects = Value::array();
  for (int index = 0; index < kCachedProjects; ++index) {
    const std::string id = "project-" + std::to_string(index);
    projects.push_back({{"id", id},
                        {"name", "Project " + std::to_string(index)},
                        {"repoPath", "/Users/bench/src/" + id},
                        {"baseBranch", "main"},
                        {"branchPrefix", "rivu/"},
                        {"ticketPrefix", "RIVU"},
                        {"description", "A cached project of the bench account."}});
  }
  Value boards = Value::object();
  for (int index = 0; index < kCachedBoards; ++index) {
    Value tickets = Value::array();
    for (int ticket = 0; ticket < 40; ++ticket) {
      tickets.push_back({{"id", "t-" + std::to_string(ticket)},
                         {"title", "Ticket " + std::to_string(ticket)},
                         {"status", "queued"}});
    }
    // The key has to equal a project's id from the loop above for the board to belong to that
    // project. The tickets array is declared anew on each turn of the loop, so moving it out here
    // is no loss.
    boards["project-" + std::to_string(index)] = {{"tickets", std::move(tickets)}};
  }
  // The boards carry their own account id, the same "bench-account" that openWarm passes to
  // fromCache. Change the two together.
  return Value{{"selectedProjectId", "project-0"},
               {"projects", std::move(projects)},
               {"ticketBoards", {{"accountId", "bench-account"}, {"projects", std::move(boards)}}}};
}

// Folds the cached projects into its list on warm-up; once started, its first state (still the
// cached projects, the backend not having answered) notifies from the loop.
class CachedProjectCatalog final : public ProjectCatalogProvider,
                                   public std::enable_shared_from_this<CachedProjectCatalog> {
 public:
  void start() override {
    // The notification is posted, not sent from within start(), so it arrives only once the event
    // loop runs. The weak pointer lets a catalog dropped before then be skipped. It is filled only
    // when a shared_ptr owns the catalog, which is why the factory uses make_shared.
    post([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->notifyListeners();
    });
  }
  QCoro::Task<void> bindProject(std::string) override { co_return; }
  // Appends without clearing, so it is meant to run once per catalog: a second call with the same
  // cache would make 100 projects out of 50. It does not notify; that is left to start().
  void warmFromCache(const Value& cache) override {
    for (const Value& project : cache.at("projects"))
      m_projects.push_back(RivuProject::fromMap(project));
  }
  void updateProjectSortOrder(RivuProjectSortOrder) override {}
  // Returned by value, so each call copies the whole list.
  std::vector<RivuProject> projects() const override { return m_projects; }
  std::optional<RivuProject> currentProject() const override { return std::nullopt; }
  void noteProjectMessageSent(std::string, std::string) override {}
  QCoro::Task<void> dismissProjectFailure(RivuProject) override { co_return; }
  void dispose() override { Listenable::dispose(); }

 private:
  std::vector<RivuProject> m_projects;
};

// Reports notifications as unsupported and off, and hands back futures that are already done, so
// nothing that waits on them can delay the graph being measured.
class QuietNotifications final : public NotificationsProvider {
 public:
  void start() override {}
  void handleAppResumed() override {}
  bool enabled() override { return false; }
  bool isSupported() const override { return false; }
  const RivuNotificationRegistrationStatus& status() const override { return m_status; }
  Future<void> setEnabled(bool) override { return Future<void>::ready(); }
  Future<void> refresh() override { return Future<void>::ready(); }
  QCoro::Task<void> openSettings() override { co_return; }
  void dispose() override { Listenable::dispose(); }

 private:
  RivuNotificationRegistrationStatus m_status{};
};

// The least providers fill the whole set first and the four below then replace their entries, so
// this order matters. Two of the factories hold the clock by reference: it has to outlive the
// factories and the graph built from them.
AppFeatureFactories benchFactories(Clock& clock) {
  AppFeatureFactories factories = withLeastFeatureProviders({});
  factories.projects = [](AppFeatureFactories::ProjectsInputs) {
    return std::make_shared<CachedProjectCatalog>();
  };
  factories.preferences = [&clock](bool) {
    return PreferencesProviderImpl::create(nullptr, clock, false);
  };
  // Only the preference actions and the selection come from the graph. With no gateway, no
  // observation and no usage providers, the agents entry is built without outside sources.
  factories.agents = [&clock](AppFeatureFactories::AgentsInputs inputs) {
    return AgentAvailabilityProviderImpl::create(
        {.gateway = nullptr,
         .preferences = std::move(inputs.preferenceActions),
         .selection = std::move(inputs.selection),
         .observe = false,
         .usageProviders = {}},
        clock);
  };
  factories.notifications = [](std::shared_ptr<NotificationNavigation>) {
    return std::make_shared<QuietNotifications>();
  };
  return factories;
}

// Builds, starts and waits for the change source's first notification.
std::shared_ptr<AppFeatureBindings> openWarm(const Value& cache, Clock& clock) {
  auto bindings =
      AppFeatureBindings::fromCache("bench-account", cache, nullptr, benchFactories(clock));
  bool shown = false;
  // The listener is added before start(), so a notification sent during start() would be caught as
  // well as one posted to the loop.
  const auto listener = bindings->changes().addListener([&shown] { shown = true; });
  bindings->start();
  // Sleeps between events instead of spinning. Only a notification ends the wait, so whatever
  // stands in for the catalog has to notify after start().
  QEventLoop loop;
  while (!shown) loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  // The listener writes to a local of this function while the bindings live on in the caller, so
  // it has to go before the return.
  bindings->changes().removeListener(listener);
  return bindings;
}

void BM_AccountGraphOpensWarm(benchmark::State& state) {
  SystemClock clock;
  const Value cache = accountCache();
  for (auto _ : state) {
    auto bindings = openWarm(cache, clock);
    benchmark::DoNotOptimize(bindings->projects()->projects().size());
    // Disposing and destroying the graph is kept out of the figure, which covers only building,
    // warming and the first notification.
    state.PauseTiming();
    bindings->dispose();
    bindings.reset();
    state.ResumeTiming();
  }
}
// The wait in openWarm may sleep, and CPU time does not count sleep, so wall-clock time is used.
BENCHMARK(BM_AccountGraphOpensWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AccountSwitch(benchmark::State& state) {
  SystemClock clock;
  const Value cache = accountCache();
  // Opened before the loop so that the first iteration already has a previous account to dispose.
  auto current = openWarm(cache, clock);
  for (auto _ : state) {
    auto next = openWarm(cache, clock);
    // The next graph is complete before the old one is disposed, so both are alive at once during
    // a switch. The move afterwards drops this function's hold on the old graph, still inside the
    // timed part.
    current->dispose();
    current = std::move(next);
  }
  current->dispose();
}
BENCHMARK(BM_AccountSwitch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace trevix
