/*
 * Decides whether work goes to Codex or Claude, from each backend's status and usage, the
 * workspace settings and a conversation's own preference. Clients adopted on this machine are the
 * first source of statuses; without them, reconciled host identities are used, and failing those
 * the gateway's host presence. Each source ends up in m_backendStatuses and m_usage, which the
 * eligibility and choice methods read, and listeners are notified after a change. Client calls are
 * coroutines during which the provider can be disposed, destroyed or given other clients, so the
 * longer ones hold a weak guard and check again after waiting.
 */
#include "agents/availability/agent_availability_provider_impl.h"

#include "agents/availability/agent_availability_usage.h"
#include "agents/availability/agent_backend_usage_report.h"
#include "agents/availability/agent_conversation_preferences.h"
#include "agents/availability/host_backend_availability.h"
#include "agents/availability/host_usage_pool.h"
#include "agents/runtimes/backend_resolution.h"
#include "agents/usage/usage_attribution_registry.h"
#include "base/async/debounce.h"
#include "base/async/launch.h"
#include "base/log.h"
#include "gateway/workspace/rivu_release_gateway.h"
#include "models/rivu_job_selection.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// The order matters: Codex comes first in every loop over this list, so it wins ties and is the
// first fallback. chooseAgentBackend compares exactly two candidates, so a third entry here would
// need a new comparison there.
constexpr const char* kAvailabilityBackends[] = {AgentBackend::kCodex, AgentBackend::kClaude};
constexpr const char* kChooseCodexOrClaude = "Choose Codex or Claude.";

using StoredStatuses = std::optional<std::vector<AgentBackendStatus>>;

// Empty means either that no statuses were ever stored or that this backend is not among them;
// callers cannot tell the two apart.
std::optional<AgentBackendStatus> storedStatus(const StoredStatuses& statuses,
                                               std::string_view backend) {
  if (!statuses) return std::nullopt;
  for (const auto& status : *statuses) {
    if (status.backend == backend) return status;
  }
  return std::nullopt;
}

std::vector<AgentBackendStatus> storedStatuses(const StoredStatuses& statuses) {
  return statuses.value_or(std::vector<AgentBackendStatus>{});
}

// Compares exactly, so callers normalize first where they want to accept other spellings. Empty
// text, which stands for no choice, gives false.
bool isAvailabilityBackend(std::string_view backend) {
  return backend == AgentBackend::kCodex || backend == AgentBackend::kClaude;
}

std::string normalizedBackendText(const std::optional<std::string>& value) {
  return BackendResolution::normalized(value ? std::optional<std::string_view>(*value)
                                             : std::nullopt);
}

// A probe that fails counts as the backend being unavailable, whether it throws or answers so.
QCoro::Task<AgentBackendStatus> probeOrUnavailable(std::shared_ptr<AgentClient> client) {
  // The call itself sits inside the try, not just the await, so a client that throws before
  // returning a task is covered too. The shared pointer parameter keeps the client alive for the
  // backend() call in the handler.
  try {
    QCoro::Task<AgentBackendStatus> probing = client->probeStatus();
    co_return co_await std::move(probing);
  } catch (...) {
    co_return AgentBackendStatus::unavailable(client->backend());
  }
}

// Drops the pass's result, so that a caller who only wants the side effects has a Task<void> to
// launch.
QCoro::Task<void> awaitStatusPass(QCoro::Task<std::vector<AgentBackendStatus>> pass) {
  co_await std::move(pass);
}

// The usage a host presence publishes for one backend: its listed windows that have an id.
std::optional<AgentBackendUsage> presenceUsage(const Value& report) {
  std::optional<std::vector<AgentBackendUsageWindow>> windows = listedUsageWindows(report);
  if (!windows) return std::nullopt;
  // If no window is left after this, the result is empty rather than a usage without windows, and
  // the backend then gets no entry in the usage map.
  std::erase_if(*windows, [](const AgentBackendUsageWindow& w) { return w.id.empty(); });
  if (windows->empty()) return std::nullopt;
  return AgentBackendUsage{.windows = std::move(*windows), .accountCount = std::nullopt};
}

}  // namespace

std::shared_ptr<AgentAvailabilityProviderImpl> AgentAvailabilityProviderImpl::create(
    Services services, Clock& clock) {
  // Observation starts only once the shared pointer owns the object: weak_from_this() yields an
  // empty pointer inside the constructor, and the listeners would then never reach the provider.
  std::shared_ptr<AgentAvailabilityProviderImpl> provider(
      new AgentAvailabilityProviderImpl(std::move(services), clock));
  if (provider->m_services.observe) provider->observeGateway();
  return provider;
}

// Both helpers receive a reference to a provider that is still being constructed, so their
// constructors must not call back into it.
AgentAvailabilityProviderImpl::AgentAvailabilityProviderImpl(Services services, Clock& clock)
    : m_services(std::move(services)), m_clock(clock), m_usage(*this), m_preferences(*this) {}

AgentAvailabilityProviderImpl::~AgentAvailabilityProviderImpl() = default;

void AgentAvailabilityProviderImpl::observeGateway() {
  // The provider owns these subscriptions, so a listener holding a strong pointer to it would form
  // a cycle and keep it alive. An event that arrives after destruction or disposal is ignored.
  const std::weak_ptr<AgentAvailabilityProviderImpl> weak = weak_from_this();
  m_catalogSubscription = m_services.gateway->observeModelCatalog().listen(
      [weak](const std::vector<RivuModelOption>& catalog) {
        const auto self = weak.lock();
        if (!self || self->isDisposed()) return;
        self->m_modelCatalogFromBackend = catalog;
        self->notify();
      });
  m_presenceSubscription = m_services.gateway->observeHostPresence().listen(
      [weak](const std::optional<RivuHostPresence>& presence) {
        const auto self = weak.lock();
        if (!self || self->isDisposed()) return;
        // Stored first because the synchronization reads m_hostPresence. It may still change
        // nothing, as adopted clients and reconciled hosts both outrank the presence.
        self->m_hostPresence = presence;
        self->synchronizeRemoteHostCapabilities();
        self->notify();
      });
}

void AgentAvailabilityProviderImpl::dispose() {
  // Makes a second call harmless. The sources of events are shut off before the helpers, and the
  // base class is disposed last.
  if (isDisposed()) return;
  m_catalogSubscription.cancel();
  m_presenceSubscription.cancel();
  m_eventSubscriptions.reset();
  m_preferences.dispose();
  m_usage.dispose();
  Listenable::dispose();
}

void AgentAvailabilityProviderImpl::notify() {
  // Coroutines and stream listeners can get here after disposal, so the check is made once here
  // instead of at each caller.
  if (!isDisposed()) notifyListeners();
}

void AgentAvailabilityProviderImpl::logFailure(std::string_view lead,
                                               const std::exception_ptr& error) const {
  if (m_services.log) m_services.log->failure(lead, error);
}

// ---- This machine's clients and the account's other hosts

void AgentAvailabilityProviderImpl::connectFoundationAgentClients(
    std::vector<std::shared_ptr<AgentClient>> clients) {
  if (isDisposed()) return;
  // Adopting the same client objects in the same order keeps the subscriptions and starts no new
  // status pass. Equality is by pointer, so a new object for the same backend counts as a change.
  if (m_agentClients && m_eventSubscriptions && m_eventSubscriptions->size() == clients.size() &&
      *m_agentClients == clients) {
    const bool unread = std::any_of(clients.begin(), clients.end(), [this](const auto& client) {
      return !m_usage.byBackend().contains(client->backend());
    });
    // Even with an unchanged list, one backend without a usage entry is enough reason to ask for
    // usage again.
    if (unread) refreshAgentBackendUsage();
    return;
  }
  const bool adoptedBefore = m_agentClients != nullptr;
  // Noted before the members are overwritten. Adopted but not subscribed means that an earlier
  // adoption broke off while listening to a client's events.
  const bool subscribedBefore = m_eventSubscriptions.has_value();
  m_agentClients = std::make_shared<const std::vector<std::shared_ptr<AgentClient>>>(clients);
  m_eventSubscriptions.reset();
  // Left unset when a subscription fails, so that the next adoption starts the meter afresh.
  std::vector<StreamSubscription> subscriptions;
  const std::weak_ptr<AgentAvailabilityProviderImpl> weak = weak_from_this();
  for (const auto& client : clients) {
    subscriptions.push_back(client->events().listen(
        [weak](const AgentEvent& event) {
          if (const auto self = weak.lock()) self->handleCodexEvent(event);
        },
        [weak](std::exception_ptr error) {
          if (const auto self = weak.lock()) {
            self->logFailure("Trevix Rivu provider event stream failed", error);
          }
        }));
  }
  // Reached only when every listen() succeeded. If one throws, the local vector drops the
  // subscriptions made so far and the member stays unset.
  m_eventSubscriptions = std::move(subscriptions);
  // A first adoption has adoptedBefore false and skips this, as does an ordinary change of
  // clients, where subscribedBefore is true. Only a retry after a failed subscription replaces a
  // usage provider that already exists.
  if (adoptedBefore && !subscribedBefore && m_usage.hasProvider()) m_usage.replaceProvider();
  // Has an effect only when the adopted list is empty: statuses and usage then come from the hosts
  // again. With clients present it returns at once, and the pass launched below fills in the
  // statuses.
  synchronizeRemoteHostCapabilities();
  notify();
  launch(awaitStatusPass(refreshAgentBackendStatuses()), "refresh the agent backend statuses");
}

void AgentAvailabilityProviderImpl::reconcileHostConnection(
    std::optional<RivuHostIdentity> connectedHost, std::optional<std::string> selectedHostId,
    bool hostsWorkLocally) {
  if (isDisposed()) return;
  m_hostsWorkLocally = hostsWorkLocally;
  m_selectedHostId = std::move(selectedHostId);
  // Emplacing leaves a present but empty list when no host is connected. This differs from an
  // unset list: remoteHosts() then returns the empty list and no longer falls back to the
  // available hosts.
  m_connectedHostIdentities.emplace();
  if (connectedHost) m_connectedHostIdentities->push_back(std::move(*connectedHost));
  synchronizeRemoteHostCapabilities();
  notify();
}

void AgentAvailabilityProviderImpl::reconcileAvailableHosts(std::vector<RivuHostIdentity> hosts) {
  if (isDisposed()) return;
  // These hosts always feed pooledBackendStatuses(), but they drive the stored statuses only until
  // a host connection has been reconciled.
  m_availableHosts = std::move(hosts);
  synchronizeRemoteHostCapabilities();
  notify();
}

bool AgentAvailabilityProviderImpl::canConfigureHost() const {
  // Working locally is enough by itself; otherwise a connected host identity is needed. Available
  // hosts do not count here.
  return m_hostsWorkLocally || (m_connectedHostIdentities && !m_connectedHostIdentities->empty());
}

bool AgentAvailabilityProviderImpl::hasConnectedHost() const {
  // Looks at the available hosts, not at the identity given to reconcileHostConnection(), so the
  // two can differ.
  return m_availableHosts && !m_availableHosts->empty();
}

std::shared_ptr<const RivuHostCapabilities>
AgentAvailabilityProviderImpl::configurationCapabilities() const {
  // Null covers both no connected host and a host without capabilities. Taking the front is enough
  // because reconcileHostConnection() stores at most one identity.
  if (!m_connectedHostIdentities || m_connectedHostIdentities->empty()) return nullptr;
  return m_connectedHostIdentities->front().capabilities;
}

const std::vector<RivuHostIdentity>* AgentAvailabilityProviderImpl::remoteHosts() const {
  // Null tells callers to fall back to the host presence, while an empty list means that hosts are
  // known to be none. The pointer refers to a member, so it must not be kept across a reconcile
  // call or an await.
  if (m_connectedHostIdentities) return &*m_connectedHostIdentities;
  if (m_availableHosts) return &*m_availableHosts;
  return nullptr;
}

void AgentAvailabilityProviderImpl::synchronizeRemoteHostCapabilities() {
  // This machine's own clients rule while there are any.
  if (hasAdoptedClients()) return;
  // Everything is worked out before anything is stored, so that a report that cannot be read
  // leaves the state as it was.
  std::vector<AgentBackendStatus> statuses;
  std::map<std::string, AgentBackendUsage> usage;
  if (const std::vector<RivuHostIdentity>* hosts = remoteHosts()) {
    for (const char* backend : kAvailabilityBackends) {
      statuses.push_back(HostBackendAvailability::status(backend, *hosts));
      if (auto served = HostBackendAvailability::usage(backend, *hosts)) {
        usage.emplace(backend, std::move(*served));
      }
    }
  } else {
    // Without any source the earlier statuses and usage stay in place instead of being cleared.
    if (!m_hostPresence || !m_hostPresence->capabilities) return;
    const RivuHostCapabilities& capabilities = *m_hostPresence->capabilities;
    for (const char* backend : kAvailabilityBackends) {
      // Healthy is tested before linked, so a backend in both lists is ready. One that is only
      // linked gets a status of its own between ready and unavailable, and one in neither list is
      // unavailable.
      if (std::ranges::find(capabilities.healthyAgentBackends, backend) !=
          capabilities.healthyAgentBackends.end()) {
        statuses.push_back(AgentBackendStatus::ready(backend));
      } else if (std::ranges::find(capabilities.linkedAgentBackends, backend) !=
                 capabilities.linkedAgentBackends.end()) {
        statuses.push_back({backend, true, false, std::nullopt});
      } else {
        statuses.push_back(AgentBackendStatus::unavailable(backend));
      }
    }
    // Goes through whatever backends the report names, whereas the statuses above are limited to
    // the two known ones.
    for (const auto& [backend, report] : capabilities.agentBackendUsageByBackend) {
      if (auto published = presenceUsage(report)) usage.emplace(backend, std::move(*published));
    }
  }
  m_backendStatuses = std::move(statuses);
  m_usage.replaceUsage(std::move(usage));
}

// ---- Statuses, install and sign-in

bool AgentAvailabilityProviderImpl::hasAdoptedClients() const {
  // An adopted but empty list counts as no clients, which lets the remote hosts take over.
  return m_agentClients && !m_agentClients->empty();
}

std::shared_ptr<AgentClient> AgentAvailabilityProviderImpl::clientFor(
    std::string_view backend) const {
  if (!m_agentClients) return nullptr;
  // Normalizing turns an unknown name into Codex, so such a name finds the Codex client if there
  // is one. Callers that need the real name must ask the returned client.
  const std::string normalized = AgentBackend::normalized(std::string_view(backend));
  for (const auto& client : *m_agentClients) {
    if (client->backend() == normalized) return client;
  }
  return nullptr;
}

QCoro::Task<std::vector<AgentBackendStatus>>
AgentAvailabilityProviderImpl::refreshAgentBackendStatuses() {
  // Taken before the first await, since the provider may be destroyed while probes run and its
  // members must then not be touched.
  const auto guard = weakGuard(this);
  if (!hasAdoptedClients() || isDisposed()) co_return storedStatuses(m_backendStatuses);
  refreshAgentBackendUsage();
  // Sharing the list keeps the clients alive during the pass. The pointer also identifies the
  // adoption: a new one installs another list, which the comparison after the probes detects.
  const ClientList clients = m_agentClients;
  std::vector<std::int64_t> generations;
  for (const auto& client : *clients) {
    // Each pass claims a new generation per backend, and so does each recorded status. Whoever
    // raised the number last holds the newest word on that backend.
    generations.push_back(++m_statusGenerations[client->backend()]);
  }
  // All probes run at once; they are awaited in order.
  std::vector<QCoro::Task<AgentBackendStatus>> probes;
  for (const auto& client : *clients) probes.push_back(probeOrUnavailable(client));
  std::vector<AgentBackendStatus> answers;
  for (auto& probe : probes) answers.push_back(co_await std::move(probe));

  const auto self = guard.lock();
  if (!self) co_return std::vector<AgentBackendStatus>{};
  // Other clients were adopted meanwhile, so these answers describe the wrong ones and are dropped
  // in favour of what is stored now.
  if (self->m_agentClients != clients) co_return storedStatuses(self->m_backendStatuses);
  std::vector<AgentBackendStatus> statuses;
  for (std::size_t i = 0; i < clients->size(); ++i) {
    const std::string backend = (*clients)[i]->backend();
    // Say the pass took generation 5 for Codex and an install then recorded a status, making it 6.
    // As 6 is not 5, the recorded status is kept. If a newer pass raised the number and nothing is
    // stored yet, the backend is left out until that pass finishes.
    if (self->m_statusGenerations[backend] == generations[i]) {
      statuses.push_back(answers[i]);
    } else if (auto recorded = storedStatus(self->m_backendStatuses, backend)) {
      // A status recorded during the pass is newer than the pass's answer.
      statuses.push_back(std::move(*recorded));
    }
  }
  // Replaces the whole list, so a backend without a client in this adoption loses its earlier
  // status.
  self->m_backendStatuses = statuses;
  self->notify();
  co_return statuses;
}

void AgentAvailabilityProviderImpl::recordAgentBackendStatus(AgentBackendStatus status) {
  if (isDisposed()) return;
  // Raising the generation makes a status pass that is already running give way to this status.
  ++m_statusGenerations[status.backend];
  if (!m_backendStatuses) m_backendStatuses.emplace();
  const auto stored =
      std::find_if(m_backendStatuses->begin(), m_backendStatuses->end(),
                   [&](const AgentBackendStatus& s) { return s.backend == status.backend; });
  if (stored != m_backendStatuses->end()) {
    *stored = std::move(status);
  } else {
    m_backendStatuses->push_back(std::move(status));
  }
  notify();
}

QCoro::Task<std::optional<AgentBackendStatus>> AgentAvailabilityProviderImpl::installAgentBackend(
    std::string backend) {
  const auto guard = weakGuard(this);
  const std::shared_ptr<AgentClient> client = clientFor(backend);
  if (!client || isDisposed()) co_return std::nullopt;
  // The client's own name is used for the mark, because the argument may be spelled differently or
  // be unknown.
  const std::string installing = client->backend();
  if (!m_installingBackends) m_installingBackends.emplace();
  m_installingBackends->insert(installing);
  notify();
  // Runs on success and on failure alike, so a failed install does not leave the backend marked as
  // installing. The set exists by then, since it was emplaced before the install began.
  const auto unmark = [guard, installing] {
    const auto self = guard.lock();
    if (!self) return;
    self->m_installingBackends->erase(installing);
    self->notify();
  };
  std::optional<AgentBackendStatus> status;
  try {
    QCoro::Task<AgentBackendStatus> running = client->install();
    status = co_await std::move(running);
  } catch (...) {
    unmark();
    // Unlike a failed probe, a failed install reaches the caller, and no status is recorded for
    // it.
    throw;
  }
  // The status is recorded before the mark is removed, so listeners never see the install as
  // finished while the old status is still stored. The caller gets the result even if the provider
  // is gone.
  if (const auto self = guard.lock()) self->recordAgentBackendStatus(*status);
  unmark();
  co_return status;
}

std::set<std::string> AgentAvailabilityProviderImpl::installingAgentBackends() const {
  return m_installingBackends.value_or(std::set<std::string>{});
}

QCoro::Task<std::optional<AgentBackendStatus>> AgentAvailabilityProviderImpl::signInAgentBackend(
    std::string backend) {
  const std::shared_ptr<AgentClient> client = clientFor(backend);
  if (!client) co_return std::nullopt;
  // The result goes to the caller only and is not stored here; recordAgentBackendStatus() is the
  // way to store it. The local client pointer keeps the client alive while waiting, and no member
  // is used afterwards, so no guard is needed.
  QCoro::Task<AgentBackendStatus> signingIn = client->signIn();
  co_return co_await std::move(signingIn);
}

QCoro::Task<std::optional<AgentBackendStatus>>
AgentAvailabilityProviderImpl::waitForAgentBackendSignIn(std::string backend) {
  const std::shared_ptr<AgentClient> client = clientFor(backend);
  if (!client) co_return std::nullopt;
  QCoro::Task<AgentBackendStatus> waiting = client->waitForSignIn();
  co_return co_await std::move(waiting);
}

QCoro::Task<void> AgentAvailabilityProviderImpl::cancelAgentBackendSignIn(std::string backend) {
  const std::shared_ptr<AgentClient> client = clientFor(backend);
  if (!client) co_return;
  QCoro::Task<void> cancelling = client->cancelSignIn();
  co_await std::move(cancelling);
}

bool AgentAvailabilityProviderImpl::agentBackendAwaitsSignInCode(std::string backend) const {
  const std::shared_ptr<AgentClient> client = clientFor(backend);
  return client && client->isAwaitingSignIn();
}

std::vector<std::string> AgentAvailabilityProviderImpl::manageableAgentBackends() const {
  std::vector<std::string> backends;
  if (!m_agentClients) return backends;
  for (const auto& client : *m_agentClients) {
    // Only clients that share this machine's files are listed, in the order of adoption.
    if (client->sharesLocalFiles()) backends.push_back(client->backend());
  }
  return backends;
}

std::optional<std::vector<AgentBackendStatus>> AgentAvailabilityProviderImpl::agentBackendStatuses()
    const {
  return m_backendStatuses;
}

std::vector<AgentBackendStatus> AgentAvailabilityProviderImpl::pooledBackendStatuses() const {
  // With available hosts known, the statuses are judged across all of them, even while this
  // machine's clients determine m_backendStatuses.
  if (!m_availableHosts) return storedStatuses(m_backendStatuses);
  std::vector<AgentBackendStatus> statuses;
  for (const char* backend : kAvailabilityBackends) {
    statuses.push_back(HostBackendAvailability::status(backend, *m_availableHosts));
  }
  return statuses;
}

// ---- Usage

std::map<std::string, AgentBackendUsage> AgentAvailabilityProviderImpl::agentBackendUsageByBackend()
    const {
  return m_usage.byBackend();
}

std::optional<AgentBackendUsage> AgentAvailabilityProviderImpl::usageForBackend(
    std::string backend) {
  return m_usage.forBackend(std::move(backend));
}

std::optional<AgentBackendUsage> AgentAvailabilityProviderImpl::pooledUsageForBackend(
    std::string backend) {
  return m_usage.pooledForBackend(std::move(backend));
}

void AgentAvailabilityProviderImpl::refreshAgentBackendUsage() {
  m_usage.refresh();
}

std::shared_ptr<UsageProvider> AgentAvailabilityProviderImpl::usageProvider() {
  return m_usage.provider();
}

void AgentAvailabilityProviderImpl::handleCodexEvent(AgentEvent event) {
  m_usage.handleCodexEvent(std::move(event));
}

UsageAttribution AgentAvailabilityProviderImpl::usageAttributionForThread(
    std::string threadId) const {
  // A missing registry and a thread it cannot resolve both give the unknown attribution.
  if (!m_services.attributions) return UsageAttribution::unknown();
  return m_services.attributions->resolve(threadId).value_or(UsageAttribution::unknown());
}

// ---- Catalog and settings

std::vector<RivuModelOption> AgentAvailabilityProviderImpl::modelCatalog() const {
  // Once a host list exists it alone decides: an empty list gives an empty catalog, and neither
  // the presence nor the gateway's catalog is consulted.
  if (const std::vector<RivuHostIdentity>* hosts = remoteHosts()) {
    // Keyed by backend and option id; a later host's option takes the earlier one's place.
    std::vector<std::pair<std::string, RivuModelOption>> keyed;
    for (const RivuHostIdentity& host : *hosts) {
      if (!host.capabilities) continue;
      for (const auto& [backend, options] : host.capabilities->availableModelsByBackend) {
        for (const RivuModelOption& option : options) {
          // The backend is part of the key, so the same option id under Codex and Claude stays two
          // entries.
          std::string key = backend + ":" + option.id;
          const auto kept = std::find_if(keyed.begin(), keyed.end(),
                                         [&](const auto& entry) { return entry.first == key; });
          if (kept != keyed.end()) {
            // Overwrites in place, so the option keeps the position it had from the first host
            // that offered it.
            kept->second = option;
          } else {
            keyed.emplace_back(std::move(key), option);
          }
        }
      }
    }
    std::vector<RivuModelOption> catalog;
    for (auto& entry : keyed) catalog.push_back(std::move(entry.second));
    return catalog;
  }
  std::vector<RivuModelOption> published;
  if (m_hostPresence && m_hostPresence->capabilities) {
    for (const auto& [backend, options] : m_hostPresence->capabilities->availableModelsByBackend) {
      published.insert(published.end(), options.begin(), options.end());
    }
  }
  // The gateway's catalog is a substitute and is not merged in: one option published by the
  // presence is enough to leave it out.
  return published.empty() ? m_modelCatalogFromBackend : published;
}

RivuWorkspaceSettings AgentAvailabilityProviderImpl::settings() const {
  return m_services.selection.settings();
}

// ---- Backend choice

bool AgentAvailabilityProviderImpl::agentBackendEligible(std::string backend,
                                                         bool respectsUsageReserve) {
  const std::string normalized = AgentBackend::normalized(std::string_view(backend));
  const RivuWorkspaceSettings current = settings();
  if (!current.backendEnabled(normalized)) return false;
  // A stored status decides when there is one. Before the first status arrives, having a client
  // for the backend is enough to pass this step.
  if (const auto status = storedStatus(m_backendStatuses, normalized)) {
    if (!status->isReady()) return false;
  } else if (!clientFor(normalized)) {
    return false;
  }
  const std::optional<AgentBackendUsage> usage = usageForBackend(normalized);
  // Unknown usage makes a backend ineligible here, whereas agentBackendOutOfUsage() does not count
  // it as used up.
  if (!usage || usage->anyLimited()) return false;
  if (!respectsUsageReserve) return true;
  const auto reserve = current.agentBackendReservePercentFor(normalized);
  const auto headroom = usage->headroomPercent();
  // With a reserve of 20, a headroom of 21 passes and a headroom of 20 does not. If either number
  // is missing the reserve cannot be applied, and the backend stays eligible.
  return !reserve || !headroom || *headroom > static_cast<double>(*reserve);
}

bool AgentAvailabilityProviderImpl::agentBackendOutOfUsage(std::string backend,
                                                           bool respectsUsageReserve) {
  const std::string normalized = AgentBackend::normalized(std::string_view(backend));
  const std::optional<AgentBackendUsage> usage = usageForBackend(normalized);
  // No usage reading is not proof of being out, so a conversation can stay with its thread's
  // backend while usage is unknown.
  if (!usage) return false;
  if (usage->anyLimited()) return true;
  if (!respectsUsageReserve) return false;
  const auto reserve = settings().agentBackendReservePercentFor(normalized);
  const auto headroom = usage->headroomPercent();
  return reserve && headroom && *headroom <= static_cast<double>(*reserve);
}

bool AgentAvailabilityProviderImpl::agentBackendReachedUsageLimit(std::string backend) {
  const std::optional<AgentBackendUsage> usage =
      usageForBackend(AgentBackend::normalized(std::string_view(backend)));
  return usage && usage->anyLimited();
}

bool AgentAvailabilityProviderImpl::agentBackendUsesUsageReserve(std::string backend) {
  const std::string normalized = AgentBackend::normalized(std::string_view(backend));
  const std::optional<AgentBackendUsage> usage = usageForBackend(normalized);
  // A backend at its limit has gone past the reserve, so it does not count as using it. With a
  // reserve of 20, a headroom of 15 gives true as long as no limit is reached.
  if (!usage || usage->anyLimited()) return false;
  const auto reserve = settings().agentBackendReservePercentFor(normalized);
  const auto headroom = usage->headroomPercent();
  return reserve && headroom && *headroom <= static_cast<double>(*reserve);
}

bool AgentAvailabilityProviderImpl::managerChatMayUseUsageReserve() const {
  // An unset preference allows the reserve, so by default manager chats do not respect it.
  return settings().managerChatMayUseUsageReserve.value_or(true);
}

std::optional<std::string> AgentAvailabilityProviderImpl::chooseAgentBackend(
    bool respectsUsageReserve, std::optional<std::string> preferredBackend) {
  const std::string preferred = normalizedBackendText(preferredBackend);
  // A preferred backend that qualifies is returned without touching m_lastChosenBackend, so it
  // does not disturb the alternation below.
  if (!preferred.empty() && agentBackendEligible(preferred, respectsUsageReserve)) {
    // An unknown name counts as Codex, so the answer names the backend that was judged.
    return AgentBackend::normalized(std::string_view(preferred));
  }
  std::vector<std::string> candidates;
  for (const char* backend : kAvailabilityBackends) {
    if (agentBackendEligible(backend, respectsUsageReserve)) candidates.emplace_back(backend);
  }
  if (candidates.empty()) return std::nullopt;
  std::string chosen = candidates.front();
  // With a headroom of 40 for Codex and 55 for Claude, Claude is chosen; at 40 each, Codex stays
  // because only a strictly larger value switches.
  if (candidates.size() == 2) {
    const auto first = usageForBackend(candidates[0]);
    const auto second = usageForBackend(candidates[1]);
    const auto firstHeadroom = first ? first->headroomPercent() : std::nullopt;
    const auto secondHeadroom = second ? second->headroomPercent() : std::nullopt;
    if (!firstHeadroom || !secondHeadroom) {
      // Without both headrooms the work alternates between the two.
      chosen = candidates[0] != m_lastChosenBackend ? candidates[0] : candidates[1];
    } else if (*secondHeadroom > *firstHeadroom) {
      chosen = candidates[1];
    }
  }
  // A sole candidate is remembered too, so the next alternation starts from the backend that was
  // really picked last.
  m_lastChosenBackend = chosen;
  return chosen;
}

std::optional<std::string> AgentAvailabilityProviderImpl::agentBackendPreferenceFor(
    const std::optional<RivuConversation>& conversation) const {
  if (!conversation) return std::nullopt;
  // A choice still pending in m_preferences outranks the one in the conversation, which may not
  // yet reflect the latest edit.
  if (const auto* pending = m_preferences.pending(conversation->id)) return *pending;
  return conversation->agentBackendPreference;
}

std::optional<std::string> AgentAvailabilityProviderImpl::requestedAgentBackendForConversation(
    const std::optional<RivuConversation>& conversation) const {
  // Reports what was asked for without checking status, usage or whether the backend is enabled.
  // Text that names neither backend is skipped, and the workspace setting is tried next.
  std::string requested = normalizedBackendText(agentBackendPreferenceFor(conversation));
  if (isAvailabilityBackend(requested)) return requested;
  requested = normalizedBackendText(settings().agentBackend);
  if (isAvailabilityBackend(requested)) return requested;
  return std::nullopt;
}

std::optional<std::string> AgentAvailabilityProviderImpl::requestedAgentBackend() const {
  return requestedAgentBackendForConversation(m_services.selection.selectedConversation());
}

std::string AgentAvailabilityProviderImpl::currentAgentBackendForConversation(
    const std::optional<RivuConversation>& conversation) {
  const bool respects = !managerChatMayUseUsageReserve();
  const RivuWorkspaceSettings current = settings();
  // The conversation's own choice, unless its backend reached a limit and another can take over.
  const std::string preferred = normalizedBackendText(agentBackendPreferenceFor(conversation));
  if (isAvailabilityBackend(preferred) && current.backendEnabled(preferred)) {
    const std::optional<AgentBackendUsage> usage = usageForBackend(preferred);
    // An explicit choice is kept without looking at its status or the reserve; only a reached
    // limit opens the way to the other backend. If that one is not eligible, the choice stands.
    if (!usage || !usage->anyLimited()) return preferred;
    const std::optional<std::string> alternative = chooseAgentBackend(respects);
    return alternative && *alternative != preferred ? *alternative : preferred;
  }
  const std::string workspace = normalizedBackendText(current.agentBackend);
  // The workspace setting has to pass the full eligibility test, unlike the conversation's own
  // choice above.
  if (isAvailabilityBackend(workspace) && agentBackendEligible(workspace, respects)) {
    return workspace;
  }
  // A conversation stays with the backend that holds its thread while that one has usage.
  if (conversation && conversation->codexThreadId) {
    const std::string threadBackend =
        AgentBackend::normalized(std::string_view(conversation->resolvedAgentBackend()));
    if (current.backendEnabled(threadBackend) && !agentBackendOutOfUsage(threadBackend, respects)) {
      return threadBackend;
    }
  }
  // Reached when neither the preference nor the workspace setting nor the thread settled it; any
  // eligible backend will do now.
  if (auto chosen = chooseAgentBackend(respects, current.agentBackend)) return *chosen;
  // Nothing is eligible, so status and usage are ignored and the first enabled backend is named.
  // Codex is returned even when both are disabled, so callers always get a name.
  for (const char* backend : kAvailabilityBackends) {
    if (current.backendEnabled(backend)) return backend;
  }
  return AgentBackend::kCodex;
}

std::string AgentAvailabilityProviderImpl::currentAgentBackend() {
  return currentAgentBackendForConversation(m_services.selection.selectedConversation());
}

std::optional<std::string> AgentAvailabilityProviderImpl::currentAgentBackendForTicket(
    const RivuTicket& ticket) const {
  std::vector<RivuJob> jobs = m_services.selection.selectedProjectJobs();
  // Only jobs of this ticket compete. The selected job's backend outranks the ticket's own, and
  // empty text on the job falls through to the ticket.
  std::erase_if(jobs, [&](const RivuJob& job) { return job.ticketId != ticket.id; });
  if (const std::optional<RivuJob> job = RivuJobSelection::select(jobs)) {
    std::string backend = normalizedBackendText(job->agentBackend);
    if (!backend.empty()) return backend;
  }
  std::string backend = normalizedBackendText(ticket.agentBackend);
  if (!backend.empty()) return backend;
  return std::nullopt;
}

std::vector<std::string> AgentAvailabilityProviderImpl::offeredAgentBackends() const {
  std::vector<std::string> offered;
  if (!hasAdoptedClients()) return offered;
  const RivuWorkspaceSettings current = settings();
  for (const char* backend : kAvailabilityBackends) {
    const auto status = storedStatus(m_backendStatuses, backend);
    // Needs a client on this machine and a stored ready status, so nothing is offered before the
    // first status is known. Usage plays no part: a backend at its limit is still offered.
    if (clientFor(backend) && current.backendEnabled(backend) && status && status->isReady()) {
      offered.emplace_back(backend);
    }
  }
  return offered;
}

bool AgentAvailabilityProviderImpl::showsAgentBackendChoice() const {
  return offeredAgentBackends().size() >= 2;
}

std::vector<std::string> AgentAvailabilityProviderImpl::unavailableAgentBackends(
    bool respectsUsageReserve) {
  std::vector<std::string> unavailable;
  for (const char* backend : kAvailabilityBackends) {
    // Covers every reason for being ineligible, including a disabled backend and one whose usage
    // is unknown.
    if (!agentBackendEligible(backend, respectsUsageReserve)) unavailable.emplace_back(backend);
  }
  return unavailable;
}

QCoro::Task<void> AgentAvailabilityProviderImpl::selectBackend(std::string backend) {
  // This normalization does not turn an unknown name into Codex as AgentBackend::normalized()
  // does, so the check below can reject it. The error carries the text as it was given.
  const std::string normalized = BackendResolution::normalized(backend);
  if (!isAvailabilityBackend(normalized)) {
    throw RivuArgumentError("backend", backend, kChooseCodexOrClaude);
  }
  QCoro::Task<void> selecting = m_services.preferences.selectAgentBackend(normalized);
  co_await std::move(selecting);
}

QCoro::Task<void> AgentAvailabilityProviderImpl::setBackendEnabled(std::string backend,
                                                                   bool enabled) {
  // The name is compared as given, without normalizing, so it must already be in its exact form.
  if (!isAvailabilityBackend(backend)) {
    throw RivuArgumentError("backend", backend, kChooseCodexOrClaude);
  }
  QCoro::Task<void> enabling = m_services.preferences.setBackendEnabled(backend, enabled);
  co_await std::move(enabling);
}

// ---- A conversation's preference

void AgentAvailabilityProviderImpl::updateConversationAgentBackendPreference(
    std::optional<std::string> backend, std::string conversationId) {
  if (isDisposed()) return;
  // The choice is remembered before listeners are told, so agentBackendPreferenceFor() already
  // answers with it when they ask. Persisting comes last and takes over the id, which must not be
  // used after that.
  m_preferences.remember(std::move(backend), conversationId);
  notify();
  m_preferences.schedulePersist(std::move(conversationId));
}

void AgentAvailabilityProviderImpl::reconcileConversationPreference(
    const std::optional<RivuConversation>& conversation) {
  if (!conversation || isDisposed()) return;
  m_preferences.reconcile(*conversation);
}

}  // namespace trevix
