#pragma once

// The hosts feature of one signed-in account: whether this machine hosts the account's work
// (on by default), which of the account's machines are online, and which one this machine is
// connected to as a client. Both choices are kept per account in the user's preferences.
//
// Lifetime: made by create() and held by std::shared_ptr by the account bindings (or a client
// only workspace), which call dispose() when the account goes. Its coroutines keep a weak guard
// and stop, without notifying, after each wait once it is disposed or gone; the stream
// subscriptions end with dispose. Runs on the engine's event loop; the clock must outlive it.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "models/rivu_host_identity.h"
#include "predicted_value/predicted_value_manager.h"
#include "shell/hosts/hosts_provider.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class HostExecutionAccess;
class HostsGateway;
class PreferencesStore;
class RivuHostConnectionStore;
class RivuHostModeStore;

class HostsProviderImpl final : public HostsProvider,
                                public std::enable_shared_from_this<HostsProviderImpl> {
 public:
  struct Services {
    std::shared_ptr<HostExecutionAccess> access;
    std::shared_ptr<HostsGateway> gateway;
    std::shared_ptr<PreferencesStore> preferences;
    // Background failures; none drops them.
    std::shared_ptr<DebugLog> log{};
  };

  static std::shared_ptr<HostsProviderImpl> create(Services services, Clock& clock);
  ~HostsProviderImpl() override;

  bool canHost() const override;
  bool runsLocally() const;
  bool isHosting() const override { return m_hosting.value() == true; }
  std::optional<bool> hosting() const { return m_hosting.value(); }
  bool needsChoice() const override;
  std::vector<RivuHostIdentity> availableHosts() const override;
  // What the connection sheet lists: live desktop hosts other than this machine.
  std::vector<RivuHostIdentity> otherHosts() const override;
  std::optional<std::string> selectedHostId() const override { return m_connection.value(); }
  std::optional<RivuHostIdentity> selectedHost() const override;
  std::optional<RivuHostIdentity> connectedHost() const override;
  bool isOnline(const RivuHostIdentity& host) const;

  bool isLoading() const override { return m_loading; }
  bool isInitialized() const { return m_initialized; }
  bool isChangingMode() const override { return m_changingMode; }
  bool isSavingMode() const override { return m_savingMode; }
  bool isSelectingHost() const override { return m_selectingHost; }
  bool isRetryingDiscovery() const override { return m_retryingDiscovery; }
  bool isConnectionRestored() const { return m_connectionRestored; }
  std::exception_ptr initializationFailure() const override { return m_initializationFailure; }
  std::exception_ptr modeFailure() const override { return m_modeFailure; }
  std::exception_ptr discoveryFailure() const override { return m_discoveryFailure; }
  std::exception_ptr availabilityFailure() const override { return m_availabilityFailure; }
  std::exception_ptr connectionFailure() const override { return m_connectionFailure; }

  void start() override;
  QCoro::Task<void> retry() override;
  QCoro::Task<void> chooseHosting(bool enabled) override;
  Future<void> connect() override;
  QCoro::Task<void> selectHost(std::string hostId) override;
  QCoro::Task<void> retryDiscovery() override;
  void dispose() override;
  bool isDisposed() const { return m_disposed; }

 private:
  HostsProviderImpl(Services services, Clock& clock);
  RivuHostModeStore store() const;
  RivuHostConnectionStore connectionStore() const;
  void notifySafely();
  void logFailure(std::string_view what, const std::exception_ptr& error);
  QCoro::Task<void> restoreConnection();
  QCoro::Task<void> connectAutomatically();
  void reconcileConnection();
  void observeHosts();
  void recordHostsFailure(std::exception_ptr error);
  void recordReachabilityFailure(std::exception_ptr error);
  QCoro::Task<std::optional<bool>> changeMode(std::optional<bool> previousValue,
                                              bool previousRunning);

  Services m_services;
  Clock& m_clock;
  std::vector<RivuHostIdentity> m_knownHosts;
  RivuHostReachabilityMap m_reachabilityByHost;
  std::optional<std::string> m_installId;
  PredictedValueManager<std::optional<bool>> m_hosting{std::nullopt};
  PredictedValueManager<std::optional<std::string>> m_connection{std::nullopt};
  std::optional<bool> m_requestedHosting;
  bool m_loading = true;
  bool m_initialized = false;
  bool m_initializing = false;
  bool m_started = false;
  bool m_disposed = false;
  bool m_changingMode = false;
  bool m_savingMode = false;
  bool m_retryingDiscovery = false;
  bool m_selectingHost = false;
  bool m_connectionRestored = false;
  std::exception_ptr m_initializationFailure;
  std::exception_ptr m_modeFailure;
  std::exception_ptr m_discoveryFailure;
  std::exception_ptr m_availabilityFailure;
  std::exception_ptr m_connectionFailure;
  Future<void> m_restoring;
  StreamSubscription m_hostsSubscription;
  StreamSubscription m_reachabilitySubscription;
};

}  // namespace trevix
