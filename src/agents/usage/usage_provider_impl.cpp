/*
 * Passes agent events to the turn meter and, when that yields a record, holds it locally, notifies
 * listeners and gives it to the publisher. Rate limits take a separate path: they are merged into
 * the current map, condensed into a day's snapshot and sent to the gateway. The held records, the
 * snapshots and the last error together feed the memoized overview. Instances have to come from
 * create(), since the parts call back through weak references that need a shared owner.
 */
#include "agents/usage/usage_provider_impl.h"

#include "agents/usage/usage_gateway.h"
#include "agents/usage/usage_rate_limits.h"
#include "agents/usage/usage_record_publisher.h"
#include "agents/usage/usage_selected_week.h"
#include "agents/usage/usage_turn_meter.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"

#include <algorithm>

namespace trevix {

// Construction has two phases because weak_from_this() yields nothing until a shared_ptr owns the
// object. The parts with callbacks are therefore built after the constructor, and the rate-limit
// subscription comes last, when everything it may report to exists.
std::shared_ptr<UsageProviderImpl> UsageProviderImpl::create(Services services,
                                                             UsageAttributionSource attributions) {
  std::shared_ptr<UsageProviderImpl> provider(
      new UsageProviderImpl(std::move(services), std::move(attributions)));
  // The meter owns the parts that store these callbacks, so capturing it strongly would form a
  // cycle and it would never be destroyed.
  const std::weak_ptr<UsageProviderImpl> weak = provider;
  provider->m_turns = std::make_unique<UsageTurnMeter>([weak](const std::string& threadId) {
    const auto self = weak.lock();
    return self ? self->safeAttribution(threadId) : UsageAttribution::unknown();
  });
  provider->m_publisher = UsageRecordPublisher::create(
      {.gateway = provider->m_services.gateway,
       .clock = provider->m_services.clock,
       .failed = [weak](std::string label, std::exception_ptr error) {
         if (const auto self = weak.lock()) self->recordOperationError(label, std::move(error));
       }});
  provider->m_week = UsageSelectedWeekState::create({.gateway = provider->m_services.gateway,
                                                     .clock = provider->m_services.clock,
                                                     .log = provider->m_services.log,
                                                     .changed = [weak] {
                                                       if (const auto self = weak.lock()) {
                                                         self->notifySafely();
                                                       }
                                                     }});
  provider->bindCurrentRateLimits();
  return provider;
}

// The returned function keeps a reference to the clock, so the clock must outlive the function as
// well as the meters it makes.
UsageProviderFactory UsageProviderImpl::factory(
    std::function<std::shared_ptr<UsageGateway>()> gateways, Clock& clock,
    std::shared_ptr<DebugLog> log) {
  return [gateways = std::move(gateways), &clock, log](UsageAttributionSource attributions) {
    return std::static_pointer_cast<UsageProvider>(create(
        {.gateway = gateways(), .clock = &clock, .log = log}, std::move(attributions)));
  };
}

// Both shared pointers start out non-null because rateLimitSnapshots() dereferences the list
// unchecked. The 0 in the version object carries no meaning; only the object's identity counts.
UsageProviderImpl::UsageProviderImpl(Services services, UsageAttributionSource attributions)
    : m_services(std::move(services)),
      m_attributions(std::move(attributions)),
      m_recordsVersion(std::make_shared<const int>(0)),
      m_snapshots(std::make_shared<const std::vector<RivuUsageRateLimitSnapshot>>()) {}

// Defined here, where UsageTurnMeter is a complete type, as the unique_ptr member needs for its
// deletion.
UsageProviderImpl::~UsageProviderImpl() = default;

std::string UsageProviderImpl::turnKey(std::string_view threadId, std::string_view turnId) {
  return UsageTurnMeter::turnKey(threadId, turnId);
}

// ---- Binding

void UsageProviderImpl::bindProject(std::string) {
  // Usage belongs to the account: a project changes nothing but the first binding.
  bindUsageRecords();
}

// Runs its body once per meter. Pending records go through replaceUsageRecord(), so one already
// held under the same id is not added twice.
void UsageProviderImpl::bindUsageRecords() {
  if (m_recordsBound) return;
  m_recordsBound = true;
  for (const RivuUsageRecord& record : m_publisher->pendingRecords()) replaceUsageRecord(record);
}

void UsageProviderImpl::retireSourceHistoryOnAccess() {
  if (isDisposed() || m_bindingScheduled || (m_recordsBound && m_rateLimitsBound)) return;
  m_bindingScheduled = true;
  // Binding is posted so that it does not run inside the caller's access. Until the task runs, the
  // flag turns further calls into no-ops.
  post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->m_bindingScheduled = false;
    // The meter may have been disposed between posting and running.
    if (self->isDisposed()) return;
    self->bindUsageRecords();
    if (!self->m_rateLimitsBound) self->bindCurrentRateLimits();
  });
}

// Also serves as a rebind: the old subscription is dropped before a new one is opened, so at most
// one is held.
void UsageProviderImpl::bindCurrentRateLimits() {
  m_rateLimitSubscription.reset();
  if (isDisposed()) return;
  m_rateLimitsBound = true;
  // Each binding gets its own number. If create() bound with 1 and refresh() with 2, a late
  // delivery that still carries 1 fails the comparison in the listener and is dropped.
  const std::uint64_t generation = ++m_rateLimitGeneration;
  const std::weak_ptr<UsageProviderImpl> weak = weak_from_this();
  try {
    m_rateLimitSubscription = m_services.gateway->observeUsageRateLimitSnapshots().listen(
        [weak, generation](const std::vector<RivuUsageRateLimitSnapshot>& snapshots) {
          // A delivery replaces the whole held list, including a day's snapshot that
          // applyRateLimits() added locally.
          const auto self = weak.lock();
          if (!self || self->isDisposed() || self->m_rateLimitGeneration != generation) return;
          self->m_snapshots =
              std::make_shared<const std::vector<RivuUsageRateLimitSnapshot>>(snapshots);
          self->notifySafely();
        },
        [weak](std::exception_ptr error) {
          if (const auto self = weak.lock()) self->recordReadError(std::move(error));
        });
  } catch (...) {
    // Signed out: the next refresh binds again.
    recordReadError(std::current_exception());
  }
}

// Completes as soon as the new subscription is requested; the snapshots themselves arrive later
// through the listener.
QCoro::Task<void> UsageProviderImpl::refresh() {
  bindCurrentRateLimits();
  co_return;
}

void UsageProviderImpl::setHostContextResolver(UsageHostContextResolver resolver) {
  m_hostContext = std::move(resolver);
}

// ---- Events

QCoro::Task<void> UsageProviderImpl::processCodexEvent(AgentEvent event) {
  // The meter can be destroyed while the write is awaited, so members are reached only through
  // this guard and not through the implicit this.
  const auto guard = weakGuard(this);
  try {
    std::optional<RivuUsageRecord> record;
    std::optional<QCoro::Task<void>> writing;
    {
      // The strong reference ends with this block, before the co_await below, so a slow write does
      // not keep the meter alive.
      const auto self = guard.lock();
      if (!self) co_return;
      // One clock reading serves the whole event. The moment holds a pointer to a member, so it
      // must not be used after this block.
      const UsageTurnMeter::Moment moment{.now = self->m_services.clock->now(),
                                          .rateLimits = self->m_currentRateLimits,
                                          .hostContext = &self->m_hostContext};
      if (event.method == agent_event::kRateLimitsUpdated) {
        const auto limits = event.params.find("rateLimits");
        // An update whose limits are absent or not an object is ignored without recording an
        // error.
        if (limits == event.params.end() || !limits->is_object()) co_return;
        writing.emplace(self->applyRateLimits(*limits));
      } else if (event.method == agent_event::kTurnStarted) {
        self->m_turns->rememberTurnStart(event.params, moment);
        co_return;
      } else if (event.method == agent_event::kTokenUsageUpdated) {
        record = self->m_turns->applyTokenUsage(event.params, moment);
      } else if (event.method == agent_event::kTurnCompleted) {
        record = self->m_turns->completeTurn(event.params, moment);
      } else {
        co_return;
      }
      // The turn meter may return no record, in which case nothing is written. Otherwise the write
      // is prepared while the meter is still held and awaited only after its release.
      if (record) writing.emplace(self->persist(std::move(*record)));
    }
    if (writing) co_await std::move(*writing);
  } catch (...) {
    if (const auto self = guard.lock()) {
      self->recordOperationError("Trevix Rivu could not persist Codex usage",
                                 std::current_exception());
    }
  }
}

// A plain function that returns the publisher's task, so it touches its own members only before
// returning. The record is held and announced first, which lets listeners see it without waiting
// for the write.
QCoro::Task<void> UsageProviderImpl::persist(RivuUsageRecord record) {
  replaceUsageRecord(record);
  notifySafely();
  return m_publisher->publish(std::move(record));
}

QCoro::Task<void> UsageProviderImpl::applyRateLimits(Value update) {
  const auto guard = weakGuard(this);
  std::shared_ptr<UsageGateway> gateway;
  std::optional<RivuUsageRateLimitSnapshot> snapshot;
  {
    const auto self = guard.lock();
    if (!self) co_return;
    // Updates can be partial, so they are merged into the held map; assigning them directly would
    // lose entries the update leaves out.
    self->m_currentRateLimits = UsageRateLimits::mergeSparse(self->m_currentRateLimits, update);
    self->notifySafely();
    snapshot = UsageRateLimits::durableSnapshot(self->m_currentRateLimits,
                                                self->m_services.clock->now());
    // Without a durable snapshot the merged limits still stand and have been announced, but
    // nothing is written.
    if (!snapshot) co_return;
    // The shared list is const and others may still hold it, so the change is made on a copy that
    // then replaces the pointer.
    std::vector<RivuUsageRateLimitSnapshot> snapshots = *self->m_snapshots;
    // A second update on the same local day has the same id, so it takes the place of the first
    // instead of adding an entry.
    std::erase_if(snapshots, [&](const auto& held) { return held.id == snapshot->id; });
    snapshots.push_back(*snapshot);
    // Times are compared as text, so chronological order relies on a uniform format. With equal
    // times the stable sort leaves the new snapshot last.
    std::stable_sort(snapshots.begin(), snapshots.end(), [](const auto& a, const auto& b) {
      return text::compareUtf16(a.observedAtIso8601, b.observedAtIso8601) < 0;
    });
    self->m_snapshots =
        std::make_shared<const std::vector<RivuUsageRateLimitSnapshot>>(std::move(snapshots));
    self->notifySafely();
    // A copy of the pointer keeps the gateway alive during the write, even if the meter goes away.
    gateway = self->m_services.gateway;
  }
  // The snapshot's id is the local day, so the account keeps the day's latest observation.
  QCoro::Task<void> writing = gateway->upsertUsageRateLimitSnapshot(std::move(*snapshot));
  co_await std::move(writing);
}

void UsageProviderImpl::replaceUsageRecord(const RivuUsageRecord& record) {
  // The stored index is the size before the append, which is the new record's slot. Records are
  // never erased or reordered, so indexes stay valid: a newer record for the id in slot 0
  // overwrites slot 0, while one that is not newer returns early and leaves the version alone.
  const auto [position, added] = m_recordPositions.try_emplace(record.id, m_records.size());
  if (added) {
    m_records.push_back(record);
  } else if (record.isNewerThan(m_records[position->second])) {
    m_records[position->second] = record;
  } else {
    return;
  }
  m_recordsVersion = std::make_shared<const int>(0);
}

// A source that is unset or throws yields the unknown attribution, so a failed lookup does not
// stop the turn from being metered.
UsageAttribution UsageProviderImpl::safeAttribution(const std::string& threadId) {
  try {
    return m_attributions ? m_attributions(threadId) : UsageAttribution::unknown();
  } catch (...) {
    recordOperationError("Trevix Rivu could not attribute Codex usage", std::current_exception());
    return UsageAttribution::unknown();
  }
}

// ---- Errors and notification

void UsageProviderImpl::recordReadError(std::exception_ptr error) {
  m_lastError = error;
  if (m_services.log) {
    m_services.log->failure("Trevix Rivu usage history is temporarily unavailable", error);
  }
  notifySafely();
}

// The error is stored before listeners are notified, so they already find it in lastError(). It
// stays until another one replaces it.
void UsageProviderImpl::recordOperationError(const std::string& label, std::exception_ptr error) {
  m_lastError = error;
  if (m_services.log) m_services.log->failure(label, error);
  notifySafely();
}

// Late callbacks can still arrive after disposal; they may update fields but must not reach the
// listeners.
void UsageProviderImpl::notifySafely() {
  if (!isDisposed()) notifyListeners();
}

// ---- Reading

std::vector<RivuUsageRateLimitSnapshot> UsageProviderImpl::rateLimitSnapshots() const {
  return *m_snapshots;
}

std::optional<double> UsageProviderImpl::currentCreditBalance() const {
  return UsageRateLimits::creditBalance(m_currentRateLimits);
}

// The memo is keyed on these three inputs. A change to the records that does not renew
// m_recordsVersion would leave an old summary in place.
std::shared_ptr<const UsageOverview> UsageProviderImpl::overview() {
  return UsageAggregation::overview(m_overviewMemo, m_lastError, m_snapshots, m_recordsVersion);
}

std::vector<RivuUsageRecord> UsageProviderImpl::pendingRecords() const {
  return m_publisher->pendingRecords();
}

std::size_t UsageProviderImpl::turnCount() const {
  return m_turns->turnCount();
}

// ---- The selected week

void UsageProviderImpl::openSelectedWeek(Instant date) {
  // Pending records are taken in before the week opens, in case no project was bound yet.
  bindUsageRecords();
  m_week->open(date);
}

void UsageProviderImpl::closeSelectedWeek() {
  m_week->close();
}

void UsageProviderImpl::selectWeek(Instant date, bool refresh) {
  m_week->select(date, refresh);
}

void UsageProviderImpl::refreshSelectedWeek() {
  m_week->refresh();
}

UsageSelectedWeek UsageProviderImpl::selectedWeek() const {
  return m_week->state();
}

// ---- Hand-over and disposal

void UsageProviderImpl::handOverTo(std::shared_ptr<UsageProvider> successor) {
  if (!successor) return;
  // An unset resolver is not passed on, so it cannot erase one the successor already has.
  if (m_hostContext) successor->setHostContextResolver(m_hostContext);
  // The publisher keeps only a weak reference to the successor. If that meter is gone when records
  // are handed over, they are dropped.
  const std::weak_ptr<UsageProvider> next = successor;
  m_publisher->setSuccessor([next](std::vector<RivuUsageRecord> records) {
    if (const auto meter = next.lock()) meter->adoptPendingRecords(std::move(records));
  });
}

void UsageProviderImpl::adoptPendingRecords(std::vector<RivuUsageRecord> records) {
  if (isDisposed() || records.empty()) return;
  // The records are held locally first because the next step moves the list away.
  for (const RivuUsageRecord& record : records) replaceUsageRecord(record);
  m_publisher->adopt(std::move(records));
  notifySafely();
}

// The week and the subscription stop before the base class is disposed, and the publisher goes
// last. A failure of its final write is thus still logged, but notifySafely() no longer calls
// listeners.
void UsageProviderImpl::dispose() {
  if (isDisposed()) return;
  m_week->dispose();
  m_rateLimitSubscription.reset();
  Listenable::dispose();
  // Every waiting record is written once more, at once.
  m_publisher->dispose();
}

}  // namespace trevix
