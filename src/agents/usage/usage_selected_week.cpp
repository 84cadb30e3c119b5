/*
 * Follows one selected week for all open views through a live gateway stream. open and select set
 * the week, raise m_generation and launch follow, which takes the cached week, waits for earlier
 * cancellations and then listens. Stream values replace the snapshot and failures go through
 * recordError. The stream callbacks carry the generation they began with and are ignored once it
 * has moved on. Views are told through `changed` and read the result with state.
 */
#include "agents/usage/usage_selected_week.h"

#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_gateway.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/log.h"

namespace trevix {

namespace {

// Period snapshots hold maps with constant keys: they are copied, never assigned.
void replaceWeek(std::optional<RivuUsagePeriodSnapshot>& held,
                 const std::optional<RivuUsagePeriodSnapshot>& next) {
  held.reset();
  if (next) held.emplace(*next);
}

}  // namespace

std::shared_ptr<UsageSelectedWeekState> UsageSelectedWeekState::create(Services services) {
  return std::shared_ptr<UsageSelectedWeekState>(new UsageSelectedWeekState(std::move(services)));
}

UsageSelectedWeekState::UsageSelectedWeekState(Services services)
    : m_services(std::move(services)) {}

UsageSelectedWeekState::~UsageSelectedWeekState() = default;

// All views share one selection, so opening another view on a different week moves the week for
// those already open.
void UsageSelectedWeekState::open(Instant date) {
  if (m_disposed) return;
  ++m_observers;
  select(date, false);
}

// Must be paired with open. When the last view leaves, the raised generation makes a follow still
// waiting, and late stream events, give up.
void UsageSelectedWeekState::close() {
  if (m_observers == 0) return;
  if (--m_observers > 0) return;
  ++m_generation;
  cancelSubscription();
  m_snapshot.reset();
  m_error = nullptr;
  m_loading = false;
  m_start.reset();
}

void UsageSelectedWeekState::select(Instant date, bool refresh) {
  if (m_disposed || m_observers == 0) return;
  const Instant week = UsageAggregation::boundedWeekStart(date, m_services.clock->now());
  // The same week starts again only on a refresh or when nothing is subscribed or loading, as
  // after a failure before the stream began. m_loading covers the wait for cancellations, so
  // selecting the week again in that time starts no second follow.
  const bool goes = refresh || m_start != week || (!m_subscription && !m_loading);
  if (!goes) return;
  const std::uint64_t generation = ++m_generation;
  m_start = week;
  m_snapshot.reset();
  m_error = nullptr;
  m_loading = true;
  // Exceptions thrown inside follow, for example by the gateway, end up in recordError with the
  // generation they belong to.
  launch(follow(generation, week), [weak = weak_from_this(), generation](std::exception_ptr e) {
    if (const auto self = weak.lock()) self->recordError(std::move(e), generation);
  });
}

void UsageSelectedWeekState::refresh() {
  if (m_start) select(*m_start, true);
}

QCoro::Task<void> UsageSelectedWeekState::follow(std::uint64_t generation, Instant weekStart) {
  const auto guard = weakGuard(this);
  Future<void> cancelled;
  {
    const auto self = guard.lock();
    if (!self) co_return;
    // A week seen before shows at once while its stream starts.
    replaceWeek(self->m_snapshot, self->m_services.gateway->cachedWeek(toLocal(weekStart)));
    cancelled = self->cancelSubscription();
  }
  // No strong reference is held during this wait. Another selection or the last close may come
  // meanwhile, so the generation and the observers are checked again before subscribing.
  co_await cancelled;
  const auto self = guard.lock();
  if (!self || self->m_generation != generation || self->m_observers == 0) co_return;
  // Lets the views show the cached week, still marked as loading, before the stream delivers
  // anything.
  if (self->m_services.changed) self->m_services.changed();
  const std::weak_ptr<UsageSelectedWeekState> weak = self->weak_from_this();
  self->m_subscription = self->m_services.gateway->observeWeek(toLocal(weekStart))
                             .listen(
                                 [weak, generation](const UsageGateway::Week& week) {
                                   const auto state = weak.lock();
                                   // The old stream is cancelled only when its turn in the chain
                                   // comes, so it can still deliver after a newer selection; the
                                   // generation check drops such values.
                                   if (!state || state->m_disposed ||
                                       state->m_generation != generation) {
                                     return;
                                   }
                                   replaceWeek(state->m_snapshot, week);
                                   state->m_error = nullptr;
                                   state->m_loading = false;
                                   if (state->m_services.changed) state->m_services.changed();
                                 },
                                 [weak, generation](std::exception_ptr error) {
                                   if (const auto state = weak.lock()) {
                                     state->recordError(std::move(error), generation);
                                   }
                                 });
}

Future<void> UsageSelectedWeekState::cancelSubscription() {
  // The move leaves the member engaged, so the reset below is what makes subscribed() false at
  // once.
  std::optional<StreamSubscription> taken = std::move(m_subscription);
  m_subscription.reset();
  const Future<void> previous = m_cancellations;
  // Both values are parameters, not captures: parameters are copied into the coroutine frame,
  // while captures would vanish with the lambda when this function returns.
  auto cancelling = [](Future<void> before,
                       std::optional<StreamSubscription> subscription) -> QCoro::Task<void> {
    // The first cancellation has no predecessor, and m_cancellations is then still an invalid
    // future.
    if (before.isValid()) {
      try {
        co_await before;
      } catch (...) {
        // An earlier cancellation's failure was its own.
      }
    }
    if (subscription) subscription->cancel();
  };
  // Storing the new future as the tail makes the next call wait for this one, even when there was
  // no subscription to cancel.
  m_cancellations = toFuture(cancelling(previous, std::move(taken)));
  return m_cancellations;
}

void UsageSelectedWeekState::recordError(std::exception_ptr error, std::uint64_t generation) {
  if (m_disposed || generation != m_generation) return;
  m_snapshot.reset();
  if (m_start) {
    // The cache lookup can throw, and may be the very failure being recorded; the original error
    // must still reach the views.
    try {
      replaceWeek(m_snapshot, m_services.gateway->cachedWeek(toLocal(*m_start)));
    } catch (...) {
      // No cached week to fall back on.
    }
  }
  m_error = error;
  m_loading = false;
  if (m_services.log) {
    m_services.log->failure("Trevix Rivu weekly usage is unavailable", error);
  }
  if (m_services.changed) m_services.changed();
}

UsageSelectedWeek UsageSelectedWeekState::state() const {
  return {.start = m_start, .snapshot = m_snapshot, .error = m_error, .loading = m_loading};
}

void UsageSelectedWeekState::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  // Outdates running work without notifying anyone. The last snapshot stays readable through
  // state.
  ++m_generation;
  cancelSubscription();
}

}  // namespace trevix
