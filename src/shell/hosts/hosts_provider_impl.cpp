/*
 * Decides whether this machine hosts the account's work or connects as a client to another
 * machine, and keeps listeners informed. start() restores the saved connection, subscribes to the
 * host and reachability streams and runs retry(), which applies the saved mode. Stream events and
 * finished mode changes lead to reconcileConnection(), which picks a host when none is selected
 * and hosting does not run here. Other calls can run during a coroutine's waits, so flags such as
 * m_loading, m_savingMode and m_selectingHost keep operations from overlapping, and members are
 * touched after a wait only through the weak guard.
 */
#include "shell/hosts/hosts_provider_impl.h"

#include "backend/api/preferences_store.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/log.h"
#include "gateway/host/rivu_host_connection_store.h"
#include "gateway/host/rivu_host_mode_store.h"
#include "shell/hosts/host_execution_access.h"
#include "shell/hosts/hosts_gateway.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace trevix {

namespace {

// The platforms the connection sheet lists: the desktop platforms this application hosts on.
bool isDesktopHostPlatform(const std::string& platform) {
  return platform == "macos" || platform == "linux";
}

}  // namespace

HostsProviderImpl::HostsProviderImpl(Services services, Clock& clock)
    : m_services(std::move(services)), m_clock(clock) {}

HostsProviderImpl::~HostsProviderImpl() = default;

// The constructor is private, so std::make_shared cannot reach it. Ownership by shared_ptr from
// the start is required: observeHosts() and chooseHosting() call weak_from_this(), which gives an
// empty pointer for an object no shared_ptr owns.
std::shared_ptr<HostsProviderImpl> HostsProviderImpl::create(Services services, Clock& clock) {
  return std::shared_ptr<HostsProviderImpl>(new HostsProviderImpl(std::move(services), clock));
}

// Built anew on each call, so the account is the one the gateway names at that moment.
RivuHostModeStore HostsProviderImpl::store() const {
  return RivuHostModeStore(m_services.preferences, m_services.gateway->currentAccountId());
}

RivuHostConnectionStore HostsProviderImpl::connectionStore() const {
  return RivuHostConnectionStore(m_services.preferences, m_services.gateway->currentAccountId());
}

// For places where dispose() may have run since the last check, such as after a wait.
void HostsProviderImpl::notifySafely() {
  if (!m_disposed) notifyListeners();
}

void HostsProviderImpl::logFailure(std::string_view what, const std::exception_ptr& error) {
  if (m_services.log) m_services.log->failure("Trevix Rivu hosts: " + std::string(what), error);
}

bool HostsProviderImpl::canHost() const {
  return m_services.access->supported();
}

bool HostsProviderImpl::runsLocally() const {
  return m_services.access->running();
}

// An empty mode is an open question only once loading has ended without a failure; before that the
// stored value may simply not have been read yet.
bool HostsProviderImpl::needsChoice() const {
  return canHost() && !m_loading && !m_hosting.value() && !m_initializationFailure;
}

bool HostsProviderImpl::isOnline(const RivuHostIdentity& host) const {
  if (!host.hasActiveExecutionSession() || host.sessionEligible == false) return false;
  // A reachability entry counts only for the session it was reported for. If the map holds session
  // "s1" but the host now runs "s2", the entry is passed over and the host record's own revocation
  // and online time decide.
  const auto entry = m_reachabilityByHost.find(host.id);
  if (entry != m_reachabilityByHost.end() && entry->second.sessionId == host.activeSessionId) {
    return entry->second.online;
  }
  return !host.isRevoked() && host.isOnlineAt(m_clock.now());
}

std::vector<RivuHostIdentity> HostsProviderImpl::availableHosts() const {
  std::vector<RivuHostIdentity> hosts;
  for (const auto& host : m_knownHosts) {
    if (isOnline(host)) hosts.push_back(host);
  }
  return hosts;
}

std::vector<RivuHostIdentity> HostsProviderImpl::otherHosts() const {
  std::vector<RivuHostIdentity> hosts;
  for (const auto& host : m_knownHosts) {
    // An empty revocation time counts as not revoked, the same as an absent one.
    const bool revoked = host.revokedAtIso8601 && !host.revokedAtIso8601->empty();
    if (!revoked && host.id != m_installId && isDesktopHostPlatform(host.platform)) {
      hosts.push_back(host);
    }
  }
  return hosts;
}

// Finds the selected host whether or not it is online; connectedHost() is the one that also asks
// for it to be online. With nothing selected the empty id equals no host's id, so the result is
// empty.
std::optional<RivuHostIdentity> HostsProviderImpl::selectedHost() const {
  const std::optional<std::string> id = selectedHostId();
  for (const auto& host : m_knownHosts) {
    if (host.id == id) return host;
  }
  return std::nullopt;
}

std::optional<RivuHostIdentity> HostsProviderImpl::connectedHost() const {
  // While a selection is being saved, selectedHostId() may already show the predicted host, so no
  // host is reported as connected until the save has ended. This does not matter when hosting runs
  // here, as the install id is used then.
  if (!runsLocally() && m_selectingHost) return std::nullopt;
  const std::optional<std::string> id = runsLocally() ? m_installId : selectedHostId();
  for (const auto& host : availableHosts()) {
    if (host.id == id) return host;
  }
  return std::nullopt;
}

// Runs once; later calls return at once. m_loading is true from construction, so on a machine that
// can host, the restore and the first stream events cannot pick a host before retry() has settled
// the mode.
void HostsProviderImpl::start() {
  if (m_disposed || m_started) return;
  m_started = true;
  (void)connect();
  observeHosts();
  launch(retry(), "initialize hosting");
}

QCoro::Task<void> HostsProviderImpl::retry() {
  if (m_disposed || m_changingMode || m_initializing) co_return;
  // After a failed mode change, m_requestedHosting still holds what was asked for, so retrying
  // means asking for it again rather than initializing from the stored mode.
  if (m_modeFailure && m_requestedHosting) {
    co_await chooseHosting(*m_requestedHosting);
    co_return;
  }
  const auto guard = weakGuard(this);
  const std::shared_ptr<HostExecutionAccess> access = m_services.access;
  const bool previousRunning = access->running();
  m_initializing = true;
  m_loading = true;
  m_modeFailure = nullptr;
  m_initializationFailure = nullptr;
  notifyListeners();

  std::exception_ptr failure;
  bool stopped = false;  // disposed meanwhile: only the last step applies
  try {
    // A machine that cannot host is settled as not hosting, without resolving an install id or
    // reading or writing the stored mode.
    if (!access->supported()) {
      m_hosting.reconcile(false);
    } else {
      const RivuHostModeStore modeStore = store();
      const std::optional<bool> stored = modeStore.read();
      // With nothing stored the mode is true: hosting is enabled and true is then written. With
      // false stored, hosting is disabled and nothing is written, because the choice already
      // exists.
      const bool mode = stored.value_or(true);
      // Shows the mode to listeners before the slower steps below; m_loading stays set, so
      // chooseHosting() still refuses requests.
      m_hosting.reconcile(mode);
      m_initialized = true;
      notifyListeners();
      std::string installId = co_await access->resolveInstallId();
      if (auto self = guard.lock()) {
        self->m_installId = std::move(installId);
      } else {
        stopped = true;
      }
      if (!stopped) {
        // Applied before it is saved: if this throws, the write below is skipped and the next
        // retry() again finds nothing stored.
        co_await access->setEnabled(mode);
        stopped = !guard.isAlive();
      }
      if (!stopped && !stored) {
        // The default becomes an explicit choice.
        co_await modeStore.write(mode);
        stopped = !guard.isAlive();
      }
      if (!stopped) m_hosting.reconcile(mode);
    }
    if (!stopped) m_initialized = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    {
      auto self = guard.lock();
      if (!self) co_return;
      self->m_initializationFailure = failure;
      self->logFailure("Host initialization failed", failure);
    }
    // Undoes a half-finished start. If hosting was off, setEnabled(true) succeeded and the write
    // then threw, hosting is switched off again. A failure of the rollback itself replaces the
    // first one as the failure shown; both are logged.
    if (access->running() != previousRunning) {
      std::exception_ptr rollbackFailure;
      try {
        co_await access->setEnabled(previousRunning);
      } catch (...) {
        rollbackFailure = std::current_exception();
      }
      auto self = guard.lock();
      if (self && rollbackFailure) {
        self->m_initializationFailure = rollbackFailure;
        self->logFailure("Host initialization rollback failed", rollbackFailure);
      }
    }
  }
  // Disposed or gone: nothing more to tell.
  auto self = guard.lock();
  if (!self) co_return;
  // Cleared before reconcileConnection(), because connectAutomatically() returns early while
  // m_loading is set on a machine that can host, and this call is what lets the pick go ahead
  // after initialization.
  self->m_initializing = false;
  self->m_loading = false;
  self->reconcileConnection();
  self->notifySafely();
}

// Applies the requested mode until it is still the newest one once applied, then saves it. If true
// is requested and false follows while setEnabled(true) runs, the loop sees the difference, calls
// setEnabled(false), finds no newer request and writes only false. If the provider goes during
// setEnabled() and that call succeeds, the previous value is returned and nothing is saved.
QCoro::Task<std::optional<bool>> HostsProviderImpl::changeMode(std::optional<bool> previousValue,
                                                               bool previousRunning) {
  const auto guard = weakGuard(this);
  const std::shared_ptr<HostExecutionAccess> access = m_services.access;
  const std::shared_ptr<DebugLog> log = m_services.log;
  std::exception_ptr failure;
  std::optional<bool> result = previousValue;
  try {
    while (true) {
      std::optional<bool> wanted;
      {
        auto self = guard.lock();
        if (!self) break;
        wanted = self->m_requestedHosting;
      }
      std::exception_ptr applyFailure;
      try {
        co_await access->setEnabled(wanted.value_or(previousRunning));
      } catch (...) {
        applyFailure = std::current_exception();
      }
      auto self = guard.lock();
      if (applyFailure) {
        // A failure matters only for the request that is still wanted. When a newer one has
        // replaced it, the error is logged and the loop goes on with the new value.
        if (self && self->m_requestedHosting != wanted) {
          self->logFailure("Superseded mode change failed", applyFailure);
          continue;
        }
        std::rethrow_exception(applyFailure);
      }
      if (!self) break;
      if (self->m_requestedHosting == wanted) {
        if (!wanted) break;
        // From here chooseHosting() turns requests away, so the value being written cannot be
        // overtaken by one that this loop would no longer pick up.
        self->m_savingMode = true;
        self->notifySafely();
        const RivuHostModeStore modeStore = self->store();
        // Drops the strong reference so that the write does not keep the provider alive; the wait
        // needs only the local store and value.
        self.reset();
        co_await modeStore.write(*wanted);
        result = wanted;
        break;
      }
      // A newer request arrived meanwhile: apply it.
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return result;
  // Puts hosting back to how it ran before the change. A rollback failure is only logged, so the
  // caller receives the error that caused it. The log was copied up front because the provider may
  // be gone by now.
  try {
    co_await access->setEnabled(previousRunning);
  } catch (...) {
    if (log) log->failure("Trevix Rivu hosts: Mode rollback failed", std::current_exception());
  }
  std::rethrow_exception(failure);
}

// Starts a mode change or, if one is running, only replaces its target for changeMode() to pick
// up. Requests are ignored during loading and during the final save.
QCoro::Task<void> HostsProviderImpl::chooseHosting(bool enabled) {
  if (!canHost() || m_disposed || m_loading || m_savingMode) co_return;
  if (m_changingMode) {
    if (m_requestedHosting != enabled) {
      // The running change picks the newest request up.
      m_requestedHosting = enabled;
      notifyListeners();
    }
    co_return;
  }
  const auto guard = weakGuard(this);
  m_requestedHosting = enabled;
  m_changingMode = true;
  m_modeFailure = nullptr;
  m_initializationFailure = nullptr;
  const bool previousRunning = m_services.access->running();
  // Taken before the prediction starts, so a failure can return to the last confirmed mode and not
  // to a predicted one.
  const std::optional<bool> previousValue = m_hosting.confirmedValue();
  const std::weak_ptr<HostsProviderImpl> weak = weak_from_this();
  auto commit = [weak, previousValue, previousRunning]() -> QCoro::Task<std::optional<bool>> {
    const auto self = weak.lock();
    return self->changeMode(previousValue, previousRunning);
  };
  // The shown mode follows every newer request while the change runs.
  auto apply = [weak](const std::optional<bool>& value) -> std::optional<bool> {
    const auto self = weak.lock();
    return self ? self->m_requestedHosting : value;
  };
  PredictionOptions<std::optional<bool>, std::optional<bool>> options{
      .isConfirmed = [](const std::optional<bool>& value, const std::optional<bool>& result) {
        return value == result;
      }};
  std::exception_ptr failure;
  std::optional<bool> result;
  try {
    QCoro::Task<std::optional<bool>> predicting =
        m_hosting.predict(std::move(commit), std::move(apply), std::move(options));
    // Comes after predict() and before the wait, so listeners can show the requested mode while it
    // is still being applied.
    notifyListeners();
    result = co_await std::move(predicting);
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  if (!failure) {
    self->m_hosting.reconcile(result);
    self->m_initialized = result.has_value();
  } else {
    // m_requestedHosting is kept on failure; together with m_modeFailure it lets retry() repeat
    // this request.
    self->m_modeFailure = failure;
    self->logFailure("Host mode change failed", failure);
    self->m_hosting.reconcile(previousValue);
  }
  self->m_savingMode = false;
  self->m_changingMode = false;
  self->reconcileConnection();
  self->notifySafely();
}

// Restores the saved selection once and shares that restore among callers who arrive while it
// runs. After it, each call only tries an automatic pick. A recorded connection failure makes this
// return at once, so stream events do not repeat a failing restore; selectHost() and
// retryDiscovery() clear the failure first.
Future<void> HostsProviderImpl::connect() {
  if (m_disposed || m_connectionFailure) return Future<void>::ready();
  if (m_connectionRestored) return toFuture(connectAutomatically());
  if (!m_restoring.isValid()) {
    Future<void> restoring = toFuture(restoreConnection());
    // A restore that finished at once has dropped its future already.
    if (!restoring.isDone()) m_restoring = restoring;
    return restoring;
  }
  return m_restoring;
}

QCoro::Task<void> HostsProviderImpl::restoreConnection() {
  const auto guard = weakGuard(this);
  try {
    const std::optional<std::string> stored = connectionStore().read();
    m_connection.reconcile(stored);
    // Must be set before connectAutomatically(), which does nothing until the connection is
    // restored. It also keeps the selectHost() reached from there from calling connect() and
    // waiting for the very restore it is part of.
    m_connectionRestored = true;
    m_connectionFailure = nullptr;
    co_await connectAutomatically();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (auto self = guard.lock()) {
      self->m_connectionFailure = failure;
      self->logFailure("Host connection failed", failure);
    }
  }
  auto self = guard.lock();
  if (!self) co_return;
  // Forgetting the future lets a later connect() start a new restore if this one failed to read
  // the store.
  self->m_restoring = Future<void>();
  self->notifySafely();
}

QCoro::Task<void> HostsProviderImpl::connectAutomatically() {
  if (m_disposed || m_connectionFailure || !m_connectionRestored || runsLocally()) co_return;
  // On a machine that can host, the mode must be known first; otherwise it could connect as a
  // client just before its own hosting starts.
  if (canHost() && (m_loading || !m_initialized)) co_return;
  // Any selection rules out an automatic pick, even one whose host is offline, so a saved choice
  // is not replaced while that machine is away.
  if (m_selectingHost || selectedHostId()) co_return;
  // Only hosts the connection sheet offers: never this machine, a revoked host or another
  // platform's, even when online.
  std::vector<RivuHostIdentity> candidates;
  for (auto& host : otherHosts()) {
    if (isOnline(host)) candidates.push_back(std::move(host));
  }
  if (candidates.empty()) co_return;
  // Sorting by id makes the pick independent of the order in which hosts arrive: "b2" and "a7"
  // give "a7" either way.
  std::sort(candidates.begin(), candidates.end(),
            [](const RivuHostIdentity& a, const RivuHostIdentity& b) { return a.id < b.id; });
  co_await selectHost(candidates.front().id);
}

void HostsProviderImpl::reconcileConnection() {
  if (m_connectionRestored) {
    launch(connectAutomatically(), "connect to a host");
  } else {
    (void)connect();
  }
}

QCoro::Task<void> HostsProviderImpl::selectHost(std::string hostId) {
  const auto guard = weakGuard(this);
  // Clears an earlier failure first, since connect() would otherwise return without restoring. A
  // selection made before the restore has ended waits for it, so the stored value cannot overwrite
  // the new one.
  if (!m_connectionRestored && !m_disposed) {
    m_connectionFailure = nullptr;
    const Future<void> connecting = connect();
    co_await connecting;
  }
  auto self = guard.lock();
  // Checked after the wait, because the restore may have failed or another selection may have
  // begun meanwhile. A second selection is dropped, not queued.
  if (!self || !self->m_connectionRestored || self->m_selectingHost) co_return;
  const std::vector<RivuHostIdentity> available = self->availableHosts();
  const bool known = std::any_of(available.begin(), available.end(),
                                 [&hostId](const RivuHostIdentity& h) { return h.id == hostId; });
  if (!known) co_return;  // offline and unknown hosts are ignored
  self->m_selectingHost = true;
  self->m_connectionFailure = nullptr;
  std::exception_ptr failure;
  std::optional<std::string> result;
  try {
    const RivuHostConnectionStore connection = self->connectionStore();
    auto commit = [connection, hostId]() -> QCoro::Task<std::optional<std::string>> {
      co_await connection.write(hostId);
      std::optional<std::string> saved = hostId;  // a returned capture would be moved from
      co_return saved;
    };
    PredictionOptions<std::optional<std::string>, std::optional<std::string>> options{
        .isConfirmed = [](const std::optional<std::string>& value,
                          const std::optional<std::string>& saved) { return value == saved; }};
    QCoro::Task<std::optional<std::string>> predicting = self->m_connection.predict(
        std::move(commit), [hostId](const std::optional<std::string>&) { return hostId; },
        std::move(options));
    self->notifySafely();
    // Released before the wait, so saving does not keep the provider alive; it is locked again
    // afterwards.
    self.reset();
    result = co_await std::move(predicting);
  } catch (...) {
    failure = std::current_exception();
  }
  self = guard.lock();
  if (!self) co_return;
  if (failure) {
    // Besides being shown, this stops automatic picks until a new selection or retryDiscovery()
    // clears it.
    self->m_connectionFailure = failure;
    self->logFailure("Host selection failed", failure);
  } else {
    self->m_connection.reconcile(result);
  }
  self->m_selectingHost = false;
  self->notifySafely();
}

void HostsProviderImpl::observeHosts() {
  if (m_disposed) return;
  m_hostsSubscription.cancel();
  m_reachabilitySubscription.cancel();
  // The callbacks hold the provider weakly, so the subscriptions it owns do not in turn keep it
  // alive.
  const std::weak_ptr<HostsProviderImpl> weak = weak_from_this();
  m_hostsSubscription = m_services.gateway->observeCurrentAccountHosts().listen(
      [weak](const std::vector<RivuHostIdentity>& hosts) {
        const auto self = weak.lock();
        if (!self || self->m_disposed) return;
        // Each event replaces the whole list. The connection is reconciled before listeners are
        // told, as a newly seen host may be the one to pick.
        self->m_knownHosts = hosts;
        self->m_discoveryFailure = nullptr;
        self->reconcileConnection();
        self->notifySafely();
      },
      [weak](std::exception_ptr error) {
        if (const auto self = weak.lock()) self->recordHostsFailure(std::move(error));
      });
  m_reachabilitySubscription = m_services.gateway->observeCurrentAccountHostReachability().listen(
      [weak](const RivuHostReachabilityMap& reachability) {
        const auto self = weak.lock();
        if (!self || self->m_disposed) return;
        self->m_reachabilityByHost = reachability;
        self->m_availabilityFailure = nullptr;
        self->reconcileConnection();
        self->notifySafely();
      },
      [weak](std::exception_ptr error) {
        if (const auto self = weak.lock()) self->recordReachabilityFailure(std::move(error));
      });
}

void HostsProviderImpl::recordHostsFailure(std::exception_ptr error) {
  if (m_disposed) return;
  // Logged before the error is moved into the member. The known hosts stay as last received, so a
  // discovery failure does not empty the list.
  logFailure("Host discovery failed", error);
  m_discoveryFailure = std::move(error);
  notifyListeners();
}

void HostsProviderImpl::recordReachabilityFailure(std::exception_ptr error) {
  if (m_disposed) return;
  logFailure("Host availability failed", error);
  m_availabilityFailure = std::move(error);
  notifyListeners();
}

QCoro::Task<void> HostsProviderImpl::retryDiscovery() {
  if (m_disposed || m_retryingDiscovery) co_return;
  const auto guard = weakGuard(this);
  // Started first: the busy state lasts at least this long, even when the retry fails at once.
  const Future<void> shortest = toFuture(m_clock.sleep(std::chrono::seconds(1)));
  m_retryingDiscovery = true;
  m_discoveryFailure = nullptr;
  m_availabilityFailure = nullptr;
  // connect() returns at once while a connection failure is recorded, so it must be cleared before
  // the call below.
  m_connectionFailure = nullptr;
  notifyListeners();
  const std::shared_ptr<HostsGateway> gateway = m_services.gateway;
  try {
    const Future<void> connecting = connect();
    co_await connecting;
    co_await gateway->refreshCurrentAccountHosts();
    // The result is not used here; m_knownHosts changes only in the listener set up by
    // observeHosts().
    co_await gateway->readCurrentAccountHosts();
  } catch (...) {
    if (auto self = guard.lock()) self->recordHostsFailure(std::current_exception());
  }
  // A retry that fails after 200 ms stays busy for the rest of the second; one that takes three
  // seconds is not held back further.
  co_await shortest;
  auto self = guard.lock();
  if (!self) co_return;
  self->m_retryingDiscovery = false;
  self->notifySafely();
}

void HostsProviderImpl::dispose() {
  if (m_disposed) return;
  // Set before the teardown, so stream callbacks, connect() and notifySafely() already return
  // early if anything below triggers them. A second dispose() does nothing.
  m_disposed = true;
  m_hosting.dispose();
  m_connection.dispose();
  m_hostsSubscription.cancel();
  m_reachabilitySubscription.cancel();
  Listenable::dispose();
}

}  // namespace trevix
