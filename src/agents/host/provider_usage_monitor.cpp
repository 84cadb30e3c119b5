/*
 * Keeps one timer armed for the next provider read and publishes the results through the
 * coordinator's hooks. A firing timer runs refreshUsageAndPublish, which reads usage, then models,
 * then has the capabilities rebuilt and reported; the usage pass re-arms the timer at its end, so
 * the cycle sustains itself. Client events enter through handleProviderUsageEvent and change the
 * same m_state without a read, except that a completed Claude turn starts a forced one. Readings,
 * due times and model catalogs all live in m_state, so timer, events and direct calls see the same
 * marks. After a suspension, a coroutine locks its guard again before it touches a member.
 */
#include "agents/host/provider_usage_monitor.h"

#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_event.h"
#include "agents/usage/provider_usage_reading.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/log.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace trevix {

namespace {

// Compared with AgentClient::backend(), so it must match that client's own spelling exactly.
constexpr const char* kClaudeUsageBackend = "claude";

bool backendListed(const std::vector<std::string>& backends, const std::string& backend) {
  return std::find(backends.begin(), backends.end(), backend) != backends.end();
}

}  // namespace

ProviderUsageMonitor::ProviderUsageMonitor(Clock& clock, std::shared_ptr<DebugLog> log,
                                           std::vector<std::shared_ptr<AgentClient>> clients,
                                           Hooks hooks)
    : m_clock(clock),
      m_log(std::move(log)),
      m_clients(std::move(clients)),
      m_hooks(std::move(hooks)) {}

ProviderUsageMonitor::~ProviderUsageMonitor() = default;

// The flag is set before the timer goes, because armProviderUsageRefresh and
// ensureProviderUsageObserved both test it: a late call can then neither arm a new timer nor
// subscribe again.
void ProviderUsageMonitor::dispose() {
  m_disposed = true;
  cancelProviderUsageRefresh();
  m_clientEventSubscriptions.reset();
}

bool ProviderUsageMonitor::isUsageRefreshArmed() const {
  return m_usageRefreshTimer && m_usageRefreshTimer->isActive();
}

void ProviderUsageMonitor::cancelProviderUsageRefresh() {
  if (m_usageRefreshTimer) m_usageRefreshTimer->cancel();
  m_usageRefreshTimer.reset();
}

// Can be called repeatedly: each call re-arms the timer, while the engaged optional marks the
// subscriptions as made, even when there are no clients.
void ProviderUsageMonitor::ensureProviderUsageObserved() {
  armProviderUsageRefresh();
  if (m_clientEventSubscriptions || m_disposed) return;
  m_clientEventSubscriptions.emplace();
  const std::weak_ptr<ProviderUsageMonitor> weak = weak_from_this();
  for (const std::shared_ptr<AgentClient>& client : m_clients) {
    const std::weak_ptr<AgentClient> weakClient = client;
    const std::string backend = client->backend();
    // The monitor owns these subscriptions, so a strong capture of it would form a cycle and keep
    // it alive. Both pointers are locked for the length of the handler, which takes the client by
    // reference.
    m_clientEventSubscriptions->push_back(client->events().listen(
        [weak, weakClient](const AgentEvent& event) {
          const auto self = weak.lock();
          const auto listened = weakClient.lock();
          if (self && listened) self->handleProviderUsageEvent(*listened, event);
        },
        [weak, backend](std::exception_ptr error) {
          const auto self = weak.lock();
          if (!self || !self->m_log) return;
          self->m_log->failure("Trevix Rivu " + backend + " usage stream failed", error);
        }));
  }
}

QCoro::Task<void> ProviderUsageMonitor::refreshProviderUsageIfNeeded(
    std::vector<std::string> backends, std::set<std::string> forceBackends) {
  const auto guard = weakGuard(this);
  // Taken once before the reads: the due test, the read marks and the stored readings share this
  // instant, although an answer may arrive up to 20 s later.
  const Instant now = m_clock.now();
  m_state.forgetBackendsOtherThan(backends);
  std::vector<std::shared_ptr<AgentClient>> due;
  for (const std::shared_ptr<AgentClient>& client : m_clients) {
    const std::string backend = client->backend();
    if (backendListed(backends, backend) && m_state.isUsageReadDue(backend, forceBackends, now)) {
      due.push_back(client);
    }
  }
  if (!due.empty()) {
    // Marked before reading, so that an overlapping refresh does not read them again.
    std::vector<QCoro::Task<std::optional<ProviderCapacityReading>>> reads;
    for (const std::shared_ptr<AgentClient>& client : due) {
      m_state.markUsageRead(client->backend(), now);
      reads.push_back(readProviderCapacity(client));
    }
    // Nothing is stored until the slowest read has ended. readProviderCapacity turns a failed or
    // timed-out read into an empty result, so one provider's failure does not discard another's
    // answer.
    const std::vector<std::optional<ProviderCapacityReading>> results =
        co_await whenAll(std::move(reads));
    const auto self = guard.lock();
    if (!self) co_return;
    for (const std::optional<ProviderCapacityReading>& result : results) {
      // An empty result stores nothing and does not undo the mark set above, so a failed read is
      // not repeated at once.
      if (result) m_state.storeCapacityReading(*result, now);
    }
  }
  // Runs even when nothing was due, since the set of backends or their due times may have changed.
  armProviderUsageRefresh();
}

QCoro::Task<std::optional<ProviderCapacityReading>> ProviderUsageMonitor::readProviderCapacity(
    std::shared_ptr<AgentClient> client) {
  const auto guard = weakGuard(this);
  // Clock and log are taken out before the first suspension, because the catch block below may run
  // after the monitor has gone and must not reach them through its members.
  Clock& clock = m_clock;
  const std::shared_ptr<DebugLog> log = m_log;
  const std::string backend = client->backend();
  try {
    QCoro::Task<Value> read = client->readAccountRateLimits();
    const Value reading = co_await withTimeout<Value>(clock, kReadWait, std::move(read));
    const std::optional<ProviderUsageTightestWindow> tightest =
        ProviderUsageReading::decodeProviderCapacity(reading);
    // An answer without a window, or with a window whose remaining share is unknown, gives no
    // reading instead of passing for zero remaining.
    if (!tightest || !tightest->remaining) co_return std::nullopt;
    // Needed before m_state is used: the monitor may have ended during the wait.
    const auto self = guard.lock();
    if (!self) co_return std::nullopt;
    Value usage = m_state.decodeProviderUsage(backend, reading, clock.now());
    co_return ProviderCapacityReading{backend, *tightest->remaining, tightest->resetsAt,
                                      std::move(usage)};
  } catch (...) {
    if (log) log->couldNot("read " + backend + " capacity", std::current_exception());
  }
  co_return std::nullopt;
}

void ProviderUsageMonitor::armProviderUsageRefresh() {
  // Tested before the cancel, so a timer already armed stays armed while hosting is off. When it
  // fires, refreshUsageAndPublish tests the switch itself and returns without reading.
  if (m_hooks.hostingSwitchedOff()) return;
  cancelProviderUsageRefresh();
  if (m_disposed || !m_hooks.isRegistered()) return;
  const std::optional<RivuHostCapabilities> capabilities = m_hooks.capabilities();
  if (!capabilities) return;
  const Instant now = m_clock.now();
  // The earliest due time among healthy backends wins: with one due in 600 s and another in 45 s,
  // the timer is set for 45 s, and that refresh then arms the next one. With no healthy backend,
  // no timer is set.
  std::optional<Instant> earliest;
  for (const std::shared_ptr<AgentClient>& client : m_clients) {
    const std::string backend = client->backend();
    if (!backendListed(capabilities->healthyAgentBackends, backend)) continue;
    const Instant due = m_state.usageRefreshDueAt(backend, now);
    if (!earliest || due < *earliest) earliest = due;
  }
  if (!earliest) return;
  const std::weak_ptr<ProviderUsageMonitor> weak = weak_from_this();
  const std::shared_ptr<DebugLog> log = m_log;
  m_usageRefreshTimer =
      m_clock.singleShot(std::max(*earliest - now, Duration::zero()), [weak, log] {
        const auto self = weak.lock();
        if (!self || self->isDisposed()) return;
        launch(self->refreshUsageAndPublish(), [log](std::exception_ptr error) {
          if (log) log->couldNot("refresh provider usage", error);
        });
      });
}

QCoro::Task<void> ProviderUsageMonitor::refreshUsageAndPublish(
    std::set<std::string> forceBackends) {
  const auto guard = weakGuard(this);
  if (m_hooks.hostingSwitchedOff() || m_disposed || !m_hooks.isRegistered()) co_return;
  // This snapshot serves the whole refresh: usage is read for its healthy backends, models for its
  // linked ones, and it is the fallback if the current capabilities have vanished by the time they
  // are rebuilt.
  const std::optional<RivuHostCapabilities> taken = m_hooks.capabilities();
  if (!taken) co_return;
  QCoro::Task<void> usage =
      refreshProviderUsageIfNeeded(taken->healthyAgentBackends, std::move(forceBackends));
  co_await std::move(usage);
  if (!guard.lock()) co_return;
  QCoro::Task<void> models = refreshProviderModelsIfNeeded(taken->linkedAgentBackends);
  co_await std::move(models);
  // The hook is copied into the coroutine frame and the strong reference ends with the block. The
  // report can then run to its end without keeping the monitor alive and without depending on
  // m_hooks.
  std::function<QCoro::Task<void>()> report;
  {
    const auto self = guard.lock();
    if (!self) co_return;
    m_hooks.storeCapabilitiesWithUsage(taken);
    m_hooks.synchronizeRunUsageAvailability();
    if (m_hooks.capabilitiesAcknowledged()) co_return;
    report = m_hooks.reportHostState;
  }
  co_await report();
}

void ProviderUsageMonitor::handleProviderUsageEvent(const AgentClient& client,
                                                    const AgentEvent& event) {
  if (m_disposed) return;
  const std::string backend = client.backend();
  // Forcing the backend makes this read count as requested even if the last one is recent; the
  // other healthy backends are still read only when due.
  if (event.method == agent_event::kTurnCompleted && backend == kClaudeUsageBackend) {
    const std::shared_ptr<DebugLog> log = m_log;
    launch(refreshUsageAndPublish({backend}), [log](std::exception_ptr error) {
      if (log) log->couldNot("refresh provider usage", error);
    });
    return;
  }
  if (event.method != agent_event::kRateLimitsUpdated) return;
  // Three outcomes: empty means the event leaves nothing to do, false means listeners and timer
  // are refreshed but a report is sent only for unacknowledged capabilities, and true means a
  // report is sent in any case.
  std::optional<bool> usageChanged;
  try {
    usageChanged = m_state.applyUsageEvent(backend, event.params, m_clock.now());
  } catch (...) {
    if (m_log) m_log->couldNot("read " + backend + " usage", std::current_exception());
    return;
  }
  if (!usageChanged) return;
  const bool hasCapabilities = m_hooks.capabilities().has_value();
  if (hasCapabilities) {
    // No fallback is needed, as capabilities were just found present. They are rebuilt before the
    // scheduler and the runs are told to look again.
    m_hooks.storeCapabilitiesWithUsage(std::nullopt);
    m_hooks.renewDispatchEligibility();
    m_hooks.synchronizeRunUsageAvailability();
  }
  m_hooks.notifyListeners();
  // The event may have moved a window's reset, and with it the due time the timer was set for.
  armProviderUsageRefresh();
  if (*usageChanged || (hasCapabilities && !m_hooks.capabilitiesAcknowledged())) {
    startHostStateReport();
  }
}

// Unlike the event path, this reports without asking whether the capabilities are acknowledged,
// and re-evaluates runs even when there are none to rebuild.
void ProviderUsageMonitor::recordProviderExhaustion(const std::string& backend) {
  m_state.recordProviderExhaustion(backend, m_clock.now());
  if (m_hooks.capabilities()) m_hooks.storeCapabilitiesWithUsage(std::nullopt);
  m_hooks.synchronizeRunUsageAvailability();
  startHostStateReport();
}

QCoro::Task<void> ProviderUsageMonitor::refreshProviderModelsIfNeeded(
    std::vector<std::string> backends) {
  std::vector<QCoro::Task<void>> reads;
  for (const std::shared_ptr<AgentClient>& client : m_clients) {
    if (backendListed(backends, client->backend())) reads.push_back(refreshProviderModels(client));
  }
  co_await whenAll(std::move(reads));
}

QCoro::Task<void> ProviderUsageMonitor::refreshProviderModels(std::shared_ptr<AgentClient> client) {
  const auto guard = weakGuard(this);
  Clock& clock = m_clock;
  const std::shared_ptr<DebugLog> log = m_log;
  const std::string backend = client->backend();
  const Instant now = clock.now();
  if (!m_state.isModelReadDue(backend, now)) co_return;
  // Marked before the read, so neither an overlapping call nor a failure leads to an immediate
  // second read.
  m_state.markModelsRead(backend, now);
  try {
    QCoro::Task<std::vector<Value>> read = client->listModels();
    const std::vector<Value> entries =
        co_await withTimeout<std::vector<Value>>(clock, kReadWait, std::move(read));
    const auto self = guard.lock();
    if (!self) co_return;
    m_state.acceptModelList(backend, entries);
  } catch (...) {
    const auto self = guard.lock();
    if (!self) co_return;
    if (log)
      log->write(
          "Could not read " + backend + " models: " + DebugLog::errorText(std::current_exception()),
          {}, "Could not read " + backend + " models");
    m_state.recordModelCatalogFailure(backend);
  }
}

void ProviderUsageMonitor::startHostStateReport() {
  // Only the log is captured, so a report that fails after the monitor has gone can still be
  // logged.
  const std::shared_ptr<DebugLog> log = m_log;
  launch(m_hooks.reportHostState(), [log](std::exception_ptr error) {
    if (log) log->couldNot("report host state", error);
  });
}

}  // namespace trevix
