// The usage side of the agent availability provider: usage per backend, the usage meter and the
// agents' events it meters.

#include "agents/availability/agent_availability_usage.h"

#include "agents/availability/agent_availability_provider_impl.h"
#include "agents/availability/agent_backend_usage_report.h"
#include "agents/availability/host_usage_pool.h"
#include "agents/runtimes/agent_backend.h"
#include "base/async/launch.h"

#include <algorithm>
#include <utility>

namespace trevix {

// Keeps one usage map, keyed by backend, that hosts' published usage, client reads and rate-limit
// events all write into and that forBackend() reads first. Beside it stands the usage meter, made
// lazily by provider(), which takes in the agents' events and supplies Codex's limits while no
// client list was ever adopted. Coroutines take the provider's weak guard before their first
// suspension and reach members afterwards only through what it locks, since this object lives
// inside the provider. Changes to stored usage reach listeners through the provider's notify().
AgentAvailabilityUsage::AgentAvailabilityUsage(AgentAvailabilityProviderImpl& provider)
    : m_provider(provider) {}

AgentAvailabilityUsage::~AgentAvailabilityUsage() = default;

// The whole map is swapped, so a backend missing from the new one loses its earlier usage. Nothing
// is notified here; that is left to the caller.
void AgentAvailabilityUsage::replaceUsage(std::map<std::string, AgentBackendUsage> usage) {
  m_usageByBackend = std::move(usage);
}

// Clearing the chains stops no event already being processed. Such an event ends at its own guard,
// and its cleanup then finds no entry to erase.
void AgentAvailabilityUsage::dispose() {
  m_codexEventChains.clear();
  disposeProvider();
}

std::optional<AgentBackendUsage> AgentAvailabilityUsage::forBackend(std::string backend) {
  const std::string normalized = AgentBackend::normalized(std::string_view(backend));
  if (const auto stored = m_usageByBackend.find(normalized); stored != m_usageByBackend.end()) {
    return stored->second;
  }
  // Until hosting is first turned on, Codex's usage is what the meter last heard of its limits.
  if (normalized != AgentBackend::kCodex || m_provider.m_agentClients) return std::nullopt;
  // This lookup can create the meter as a side effect, and gets null once the provider is
  // disposed.
  const std::shared_ptr<UsageProvider> meter = provider();
  if (!meter) return std::nullopt;
  std::vector<AgentBackendUsageWindow> windows = rateLimitUsageWindows(meter->currentRateLimits());
  // No windows means the usage is unknown, which callers see as none rather than as an empty
  // usage.
  if (windows.empty()) return std::nullopt;
  return AgentBackendUsage{.windows = std::move(windows), .accountCount = std::nullopt};
}

std::optional<AgentBackendUsage> AgentAvailabilityUsage::pooledForBackend(std::string backend) {
  // Unset means that available hosts were never reconciled. A reconciled but empty list still goes
  // to the pool and does not fall back to this machine's usage.
  if (!m_provider.m_availableHosts) return forBackend(std::move(backend));
  return HostUsagePool::combine(AgentBackend::normalized(std::string_view(backend)),
                                *m_provider.m_availableHosts);
}

void AgentAvailabilityUsage::refresh() {
  if (m_provider.isDisposed()) return;
  if (!m_provider.hasAdoptedClients()) {
    // A failed meter refresh is dropped without a log entry, unlike a failed client read below.
    launch(refreshProvider(), [](std::exception_ptr) {});
    return;
  }
  for (const auto& client : *m_provider.m_agentClients) {
    const std::string backend = client->backend();
    if (m_usageReadsInFlight.contains(backend)) continue;
    // Marked before the launch because the task starts running at once: a read that finished
    // immediately would otherwise erase its mark before it was set, and the backend would stay
    // blocked.
    m_usageReadsInFlight.insert(backend);
    launch(readBackendUsage(client), "read the agent backend usage");
  }
}

// The local pointer keeps the meter alive across the wait even if it is replaced meanwhile. A
// failing refresh skips the notification and ends in the handler given by refresh().
QCoro::Task<void> AgentAvailabilityUsage::refreshProvider() {
  const auto guard = weakGuard(&m_provider);
  const std::shared_ptr<UsageProvider> meter = provider();
  if (!meter) co_return;
  QCoro::Task<void> refreshing = meter->refresh();
  co_await std::move(refreshing);
  if (const auto self = guard.lock()) self->notify();
}

QCoro::Task<void> AgentAvailabilityUsage::readBackendUsage(std::shared_ptr<AgentClient> client) {
  const auto guard = weakGuard(&m_provider);
  const std::string backend = client->backend();
  std::optional<AgentBackendUsage> usage;
  std::exception_ptr failure;
  try {
    QCoro::Task<Value> reading = client->readAccountRateLimits();
    const Value report = co_await std::move(reading);
    // Decoding sits inside the try because a malformed listed window throws, and that is treated
    // like a failed read.
    usage = decodeAgentBackendUsage(report);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self) co_return;
  // Erased before the failure check, so that a failed read does not keep later refreshes from
  // trying this backend again.
  self->m_usage.m_usageReadsInFlight.erase(backend);
  if (failure) {
    self->logFailure("Trevix Rivu could not read " + backend + " usage", failure);
    co_return;
  }
  // The client list may have changed while the read was waiting. The client is compared by
  // pointer, so an answer from a dropped client is discarded even if a new client serves the same
  // backend.
  const bool stillAdopted =
      self->m_agentClients && std::find(self->m_agentClients->begin(), self->m_agentClients->end(),
                                        client) != self->m_agentClients->end();
  // A report without any window leaves the previously stored usage in place.
  if (!usage || !stillAdopted) co_return;
  self->m_usage.m_usageByBackend.insert_or_assign(backend, std::move(*usage));
  self->notify();
}

std::shared_ptr<UsageProvider> AgentAvailabilityUsage::provider() {
  if (m_provider.isDisposed()) return nullptr;
  if (!m_usageProvider) createProvider();
  m_usageProvider->retireSourceHistoryOnAccess();
  return m_usageProvider;
}

void AgentAvailabilityUsage::createProvider() {
  const std::weak_ptr<AgentAvailabilityProviderImpl> weak = m_provider.weak_from_this();
  // The meter is owned through this object, so its callbacks hold the provider weakly; a strong
  // pointer would form a cycle and keep both alive.
  m_usageProvider = m_provider.m_services.usageProviders([weak](std::string threadId) {
    const auto self = weak.lock();
    return self ? self->usageAttributionForThread(std::move(threadId))
                : UsageAttribution::unknown();
  });
  m_usageProvider->bindProject(m_provider.m_services.selection.selectedProjectId());
  m_usageListener = m_usageProvider->addListener([weak] {
    if (const auto self = weak.lock()) self->notify();
  });
}

// Needs a current meter, which hasProvider() tells. The old listener goes first because
// createProvider() overwrites m_usageListener, and the old meter is disposed last because it must
// still hand over its unwritten data.
void AgentAvailabilityUsage::replaceProvider() {
  const std::shared_ptr<UsageProvider> previous = std::move(m_usageProvider);
  previous->removeListener(m_usageListener);
  createProvider();
  // What the previous meter has not written yet, the new one writes.
  previous->handOverTo(m_usageProvider);
  previous->dispose();
}

void AgentAvailabilityUsage::disposeProvider() {
  if (!m_usageProvider) return;
  // Moving the pointer out leaves the member null before the meter's own teardown runs, so a
  // second call returns early.
  const std::shared_ptr<UsageProvider> meter = std::move(m_usageProvider);
  meter->removeListener(m_usageListener);
  meter->dispose();
}

// Events of one thread are processed in arrival order by making each wait for the one before it.
// With A and B on thread "t1" and C on "t2", B waits for A while C starts at once.
void AgentAvailabilityUsage::handleCodexEvent(AgentEvent event) {
  if (m_provider.isDisposed()) return;
  const auto thread = event.params.find("threadId");
  std::string key = thread != event.params.end() && thread->is_string() ? thread->get<std::string>()
                                                                        : std::string("global");
  const auto registered = m_codexEventChains.find(key);
  const Future<void> previous =
      registered != m_codexEventChains.end() ? registered->second : Future<void>();
  const Future<void> processing = toFuture(processCodexEvent(previous, std::move(event)));
  // Registered before the cleanup, which runs at once when the processing already finished.
  m_codexEventChains.insert_or_assign(key, processing);
  processing.whenDone([weak = m_provider.weak_from_this(), key, processing] {
    const auto self = weak.lock();
    if (!self) return;
    const auto entry = self->m_usage.m_codexEventChains.find(key);
    // Only the latest event removes the entry. If B was registered while A was running, A's
    // cleanup finds B's future and leaves it, so a following event still waits for B.
    if (entry != self->m_usage.m_codexEventChains.end() && entry->second == processing) {
      self->m_usage.m_codexEventChains.erase(entry);
    }
  });
}

QCoro::Task<void> AgentAvailabilityUsage::processCodexEvent(Future<void> previous,
                                                            AgentEvent event) {
  const auto guard = weakGuard(&m_provider);
  if (previous.isValid()) {
    try {
      co_await previous;
    } catch (...) {
      // The previous event's failure was its own.
    }
  }
  const bool rateLimits = event.method == agent_event::kRateLimitsUpdated;
  try {
    std::shared_ptr<UsageProvider> meter;
    {
      // The strong reference ends with this block, so the provider is not kept alive while the
      // meter works.
      const auto self = guard.lock();
      if (!self) co_return;
      if (rateLimits) {
        const std::string backend =
            AgentBackend::normalized(event.params.value("backend", Value()));
        if (auto usage = decodeAgentBackendUsage(event.params)) {
          self->m_usage.m_usageByBackend.insert_or_assign(backend, std::move(*usage));
        }
      }
      meter = self->m_usage.provider();
    }
    if (meter) {
      QCoro::Task<void> metering = meter->processCodexEvent(event);
      co_await std::move(metering);
    }
  } catch (...) {
    if (const auto self = guard.lock()) {
      self->logFailure("Trevix Rivu could not process an agent event", std::current_exception());
    }
    co_return;
  }
  // Other events notify nothing here; changes the meter itself reports arrive through its
  // listener.
  if (const auto self = guard.lock(); self && rateLimits) self->notify();
}

}  // namespace trevix
