#pragma once

// Keeps a host's provider usage and model catalogs current: reads each healthy backend's rate
// limits at most every 600 s and 2 s after a window resets, folds the providers' own rate-limit
// events in, re-reads Claude after each of its turns, and records a provider whose allowance ran
// out. What changes goes back to the host coordinator through its hooks (capabilities rebuilt,
// runs re-evaluated, a host state report).
//
// Lifetime: held by std::shared_ptr by the host coordinator, which disposes it with itself. It
// owns its timer and its event subscriptions; its coroutines keep a weak guard and end quietly
// once it is gone or disposed. The clients, clock and log are shared and must outlive it; the
// hooks must not keep the coordinator alive. Runs on the engine's event loop.

#include "agents/usage/provider_usage_state.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "models/rivu_host_capabilities.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class AgentClient;
class DebugLog;
struct AgentEvent;

class ProviderUsageMonitor : public std::enable_shared_from_this<ProviderUsageMonitor> {
 public:
  // The longest wait for one rate-limit or model read.
  static constexpr Duration kReadWait = std::chrono::seconds(20);

  struct Hooks {
    // Hosting is switched off (not merely unknown).
    std::function<bool()> hostingSwitchedOff;
    // The host is registered (has its launch identity).
    std::function<bool()> isRegistered;
    std::function<std::optional<RivuHostCapabilities>()> capabilities;
    // Rebuilds the current capabilities (or, when there are none, `fallback`) with the current
    // usage and stores them; nothing without either.
    std::function<void(std::optional<RivuHostCapabilities> fallback)> storeCapabilitiesWithUsage;
    // Hands the run scheduler its dispatch eligibility again.
    std::function<void()> renewDispatchEligibility;
    std::function<void()> synchronizeRunUsageAvailability;
    std::function<void()> notifyListeners;
    // The current capabilities are the ones the backend last acknowledged.
    std::function<bool()> capabilitiesAcknowledged;
    std::function<QCoro::Task<void>()> reportHostState;
  };

  // Reads through `clients` in their order; keeps `hooks` as given.
  ProviderUsageMonitor(Clock& clock, std::shared_ptr<DebugLog> log,
                       std::vector<std::shared_ptr<AgentClient>> clients, Hooks hooks);
  ~ProviderUsageMonitor();
  ProviderUsageMonitor(const ProviderUsageMonitor&) = delete;
  ProviderUsageMonitor& operator=(const ProviderUsageMonitor&) = delete;

  // Arms the refresh; the first call also subscribes to every client's events.
  void ensureProviderUsageObserved();
  // Reads the due backends among `backends` together and stores what they answer; forgets the
  // usage of every other backend. Never fails.
  QCoro::Task<void> refreshProviderUsageIfNeeded(std::vector<std::string> backends,
                                                 std::set<std::string> forceBackends = {});
  // None when the read fails, times out, or finds no window with a percentage (logged).
  QCoro::Task<std::optional<ProviderCapacityReading>> readProviderCapacity(
      std::shared_ptr<AgentClient> client);
  // Arms the one refresh timer for the earliest due healthy backend.
  void armProviderUsageRefresh();
  void cancelProviderUsageRefresh();
  // Refreshes usage and models, rebuilds the capabilities and, when the backend has not
  // acknowledged them, reports host state. Only while hosting is on and the host registered.
  QCoro::Task<void> refreshUsageAndPublish(std::set<std::string> forceBackends = {});
  void handleProviderUsageEvent(const AgentClient& client, const AgentEvent& event);
  void recordProviderExhaustion(const std::string& backend);
  // Reads the catalogs of `backends` that were not read in the last 600 s, together.
  QCoro::Task<void> refreshProviderModelsIfNeeded(std::vector<std::string> backends);

  const ProviderUsageState& state() const { return m_state; }
  bool isUsageRefreshArmed() const;

  // Final: cancels the timer and the subscriptions; reads in flight store nothing.
  void dispose();
  bool isDisposed() const { return m_disposed; }

 private:
  QCoro::Task<void> refreshProviderModels(std::shared_ptr<AgentClient> client);
  // Starts a host state report that nobody awaits.
  void startHostStateReport();

  Clock& m_clock;
  std::shared_ptr<DebugLog> m_log;
  std::vector<std::shared_ptr<AgentClient>> m_clients;
  Hooks m_hooks;
  ProviderUsageState m_state;
  std::unique_ptr<Timer> m_usageRefreshTimer;
  std::optional<std::vector<StreamSubscription>> m_clientEventSubscriptions;
  bool m_disposed = false;
};

}  // namespace trevix
