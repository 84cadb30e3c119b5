#pragma once

// A launch surface over a session the test drives and account graphs of recording stand-ins: the
// graph factory notes each build (and which earlier graphs still stand), and fails while
// `graphFault` is set.

#include "base/async/stream.h"
#include "base/error.h"
#include "shell/auth/auth_session_provider.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/hosts/host_execution_access.h"
#include "shell/launch/launch_surface.h"
#include "support/recording_feature_graph.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

// A session whose state and account the test sets; each change notifies, as the real one does.
class LaunchTestSession final : public AuthSessionProvider {
 public:
  // Writes both values before notifying, so a listener does not see the new state with the old
  // account. It notifies even if neither value changed.
  void set(AuthStatus state, std::optional<std::string> accountId) {
    m_state = state;
    m_accountId = std::move(accountId);
    notifyListeners();
  }
  AuthStatus state() const override { return m_state; }
  std::optional<std::string> accountId() const override { return m_accountId; }
  bool isPreparing() const override { return m_preparing; }
  bool isHoldingProfileStep() const override { return false; }
  std::exception_ptr preparationFailure() const override { return nullptr; }
  void reconcileAuthentication() override {}
  // Preparation succeeds at once, and the other steps of this session do nothing; state and
  // account move through set() alone.
  Future<bool> prepareAuthentication() override { return Future<bool>::ready(true); }
  void holdForProfileStep() override {}
  void releaseProfileStep() override {}
  void rememberOrganization(std::string) override {}
  void confirmSetupRequired() override {}
  void confirmWorkspaceAvailable() override {}
  void dispose() override { Listenable::dispose(); }

  // Assigned directly by the test and silent by itself; a later set() tells the listeners.
  bool m_preparing = false;

 private:
  AuthStatus m_state = AuthStatus::authentication;
  std::optional<std::string> m_accountId;
};

// One account's graph of recording stand-ins.
struct LaunchTestGraph {
  test::RecordingFeatureGraph features;
  std::shared_ptr<test::RecordingHosts> hosts;
  std::shared_ptr<test::RecordingProjectSetup> setup;
  std::shared_ptr<AppAccountBindings> bindings;
};

class LaunchTestGraphs {
 public:
  // Building bob's graph while alice's is not yet disposed journals "build bob" and then "alice
  // still standing", which shows whether the old graph was taken down first.
  std::shared_ptr<AppAccountBindings> buildGraph(const std::string& accountId) {
    journal.push_back("build " + accountId);
    // The graphs still standing while this one is built.
    for (const auto& [id, built] : graphs) {
      for (const auto& graph : built) {
        if (!graph->bindings->isDisposed()) journal.push_back(id + " still standing");
      }
    }
    // Thrown after the journal entries, so a failed attempt is still visible there while `graphs`
    // stays unchanged.
    if (graphFault) throw Error("unavailable", "The backend is unavailable.");
    const auto owned = std::make_shared<LaunchTestGraph>();
    // Held by `graphs`; the factories the bindings keep must not hold it back.
    LaunchTestGraph* graph = owned.get();
    AppAccountFactories factories;
    // Captures the id by value, because the bindings may ask for it after the caller's string is
    // gone.
    factories.currentAccountId = [accountId] { return accountId; };
    factories.organizationIdForSetup = [] { return std::optional<std::string>(); };
    factories.updateBridge = [] { return nullptr; };
    factories.setup = [graph](AppAccountFactories::SetupInputs) {
      graph->setup = std::make_shared<test::RecordingProjectSetup>(graph->features.journal);
      return graph->setup;
    };
    factories.agentSession = [graph](AppAccountFactories::SessionInputs inputs) {
      return std::make_shared<test::RecordingAgentSession>(graph->features.journal,
                                                           inputs.availability, nullptr);
    };
    factories.hosts = [this, graph](std::shared_ptr<HostExecutionAccess>) {
      graph->hosts = std::make_shared<test::RecordingHosts>(graph->features.journal);
      // Copied when the hosts are created, so the flag must be set before then; later changes do
      // not reach existing hosts.
      graph->hosts->choiceNeeded = hostChoiceNeeded;
      return graph->hosts;
    };
    factories.previewLaunch = [graph](std::string, std::shared_ptr<PreviewLaunchAccess>) {
      return std::make_shared<test::RecordingPreviewLaunch>(graph->features.journal);
    };
    // An empty object serves as the cache. The factories point into `graph->features`, whose
    // address is stable because the graph lives on the heap.
    auto features = AppFeatureBindings::fromCache(accountId, Value::object(), nullptr,
                                                  graph->features.factories());
    graph->bindings = AppAccountBindings::create(std::move(features), std::move(factories));
    // Added after `bindings` is set, since the loop above dereferences the bindings of each stored
    // graph. Rebuilding for the same account appends, so earlier graphs remain available for
    // checks.
    graphs[accountId].push_back(owned);
    return graph->bindings;
  }

  std::shared_ptr<LaunchSurface> makeSurface() {
    auto surface = LaunchSurface::create({
        .session = session,
        .currentAccountId =
            [this] {
              // Asking for the account while nobody is signed in is an error, not an empty id.
              if (!session->accountId()) throw Error("sign-in-required", "Nobody is signed in.");
              return *session->accountId();
            },
        .graph = [this](std::string accountId) { return buildGraph(accountId); },
        .signOut = [this]() -> QCoro::Task<void> {
          // The session's listeners are notified before the sign-out task completes.
          session->set(AuthStatus::authentication, std::nullopt);
          co_return;
        },
        .applicationStates = applicationStates.stream(),
    });
    // The surface stores this listener, so a strong pointer in it would keep the surface alive
    // through itself. The screen present before the first notification is not recorded, and
    // repeated notifications can add the same screen twice.
    surface->addListener([this, weak = std::weak_ptr<LaunchSurface>(surface)] {
      if (const auto self = weak.lock()) shown.push_back(self->screen());
    });
    return surface;
  }

  // Throws std::out_of_range for an account whose graph was not built, including one whose build
  // failed.
  LaunchTestGraph& latest(const std::string& accountId) { return *graphs.at(accountId).back(); }

  std::shared_ptr<LaunchTestSession> session = std::make_shared<LaunchTestSession>();
  StreamController<Qt::ApplicationState> applicationStates{StreamKind::Broadcast};
  bool graphFault = false;
  bool hostChoiceNeeded = false;
  std::vector<std::string> journal;
  std::map<std::string, std::vector<std::shared_ptr<LaunchTestGraph>>> graphs;
  std::vector<LaunchScreen> shown;
};

}  // namespace trevix::test
