/*
 * Brings the native preview windows in line with what was last asked for. A wish is stored in its
 * ticket's slot under a rising revision, and one reconciliation per slot repeats open or close
 * passes until the revision it worked on is still the newest. Answers and events of the native
 * side go into the same cached state, and a "ready" event ends the wait for it. Window steps hold
 * a weak guard across suspensions, not the service, so they stop once it is gone. The bridge
 * listener must be attached before a step waits for an event.
 */
#include "preview/resident/preview_service.h"

#include "base/async/post.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/resident/preview_bridge_event.h"
#include "preview/resident/preview_service_commands.h"
#include "preview/resident/preview_window_bridge.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/preview_entry/preview_instance_configuration.h"

#include <optional>
#include <utility>

namespace trevix {

// One wait for a preview's "ready" event; later waits for the same preview join it, bounded by
// the first one's limit.
struct PreviewService::ReadyWaiter {
  Completer<PreviewInstanceDescription> ready;
  // Lives as long as the waiter, which a waiting coroutine still holds after the map has let go of
  // it.
  std::unique_ptr<Timer> limit;
};

// weak_from_this() stays empty unless a shared_ptr owns the object, and the listener, the hook and
// the reconciliations depend on it.
std::shared_ptr<PreviewService> PreviewService::create(Services services) {
  return std::shared_ptr<PreviewService>(new PreviewService(std::move(services)));
}

// The bridge is built from m_services because the parameter has already been moved from.
// m_services must therefore be declared before m_bridge.
PreviewService::PreviewService(Services services)
    : m_services(std::move(services)),
      m_bridge(PreviewWindowBridge::over(*m_services.hub, *m_services.clock)) {}

// A running step can hold the bridge longer than the service lives, so the listener is taken off
// here.
PreviewService::~PreviewService() {
  m_bridge->setEventListener(nullptr);
}

// Done by the entry points and not by the constructor, where weak_from_this() would still be
// empty. The exchange turns repeated calls into no-ops.
void PreviewService::attachBridge() {
  if (std::exchange(m_bridgeAttached, true)) return;
  m_bridge->setEventListener([weak = weak_from_this()](PreviewBridgeEvent event) {
    if (const auto self = weak.lock()) self->handleBridgeEvent(std::move(event));
  });
}

void PreviewService::registerServiceExtension(InspectionExtensions& extensions) {
  attachBridge();
  if (m_hookRegistered) return;
  extensions.registerExtension(
      kHookName,
      [weak = weak_from_this()](std::string,
                                InspectionParameters parameters) -> QCoro::Task<Value> {
        // The hook's caller awaits the command, which holds the service while it runs.
        std::optional<QCoro::Task<Value>> answering;
        // Locked anew for each call, since the registered hook may outlive the service. If it is
        // gone, the task stays empty and the call fails below.
        if (const auto self = weak.lock()) {
          answering.emplace(PreviewServiceCommands::answer(self, std::move(parameters)));
        }
        if (!answering) throw PreviewStateError("The resident preview service is unavailable.");
        co_return co_await std::move(*answering);
      });
  // Set only after the registration has returned, so a throw there leaves a later call free to
  // register.
  m_hookRegistered = true;
}

// Rethrows the error to sort it by type. The bridge's exception comes first to keep its operation
// and code: "show", "bridge-failure" and "lost" give "show (bridge-failure): lost". Blank texts
// and exceptions of other kinds end as kUnknownFailure.
std::string PreviewService::readableFailure(const std::exception_ptr& error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const PreviewBridgeException& e) {
    text = e.text();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  text = text::trim(text);
  return text.empty() ? kUnknownFailure : text;
}

PreviewInstanceConfiguration PreviewService::configurationFor(
    const PreviewInstanceIdentity& identity, const std::optional<RivuTicket>& ticket) const {
  std::string body = ticket ? text::trim(ticket->description) : std::string();
  // A blank description trims to nothing and takes the same fallback as a missing ticket, so the
  // window gets one message in either case.
  if (body.empty()) body = kConfiguredInside;
  return PreviewInstanceConfiguration(
      identity, {.projectName = identity.project(),
                 .ticketTitle = ticket ? ticket->title : identity.ticket(),
                 .stateLabel = kPhonePreview,
                 .sourceRevision = ticket ? ticket->updatedAtIso8601 : std::string("current"),
                 .sourceVersion = PreviewInstanceConfiguration::kSourceVersion,
                 .sourceGeneration = kSourceGeneration,
                 .presentation = identity.isDesktopUser() ? PreviewPresentationValues::kDesktop
                                                          : PreviewPresentationValues::kPhone,
                 .workspaceCache = std::nullopt,
                 .messages = {PreviewMessage{.author = "system", .body = std::move(body)}}});
}

Value PreviewService::serviceSnapshot(const std::optional<Value>& result) const {
  return m_state.serviceSnapshot(PreviewInstanceConfiguration::kSourceVersion, kSourceGeneration,
                                 result);
}

Value PreviewService::userStateSnapshot(const PreviewUserIntent& intent) const {
  return m_state.userState(intent);
}

// Code that changes several things writes to m_state directly and notifies later, so listeners are
// not called for each part.
void PreviewService::cacheDescription(const PreviewInstanceDescription& description) {
  m_state.cache(description);
  notifyListeners();
}

void PreviewService::setTicketFailure(const std::string& userTicketKey,
                                      std::optional<std::string> failure) {
  m_state.slot(userTicketKey).failure = std::move(failure);
  notifyListeners();
}

void PreviewService::clearCache() {
  m_state.clearCache();
  notifyListeners();
}

// Forgets the waiters without completing them. A wait in progress holds its own waiter and still
// ends by its limit, while the next wait for that preview starts a new one. failReadyWaiter() ends
// a wait at once.
void PreviewService::dropReadyWaiters() {
  m_readyWaiters.clear();
}

Future<void> PreviewService::workspaceSignal() {
  if (!m_workspaceSignal) m_workspaceSignal.emplace();
  return m_workspaceSignal->future();
}

// The returned pointer lives until the end of the awaiting expression, so the bridge survives a
// call during which the service is destroyed. The check throws OwnerDisposed if the service is
// already gone.
std::shared_ptr<PreviewWindowBridge> PreviewService::bridgeOf(const Guard& guard) {
  return guard.check()->m_bridge;
}

// ---- The user's wish and its reconciliation --------------------------------------------------

Future<void> PreviewService::setUserDesired(std::string project, std::string ticket,
                                            bool desiredOpen,
                                            std::optional<std::int64_t> exactRevision,
                                            std::optional<RivuTicket> ticketRecord) {
  attachBridge();
  PreviewInstanceIdentity identity = PreviewInstanceIdentity::user(project, ticket);
  const std::string key = identity.userTicketKey();
  PreviewUserTicketSlot& slot = m_state.slot(key);
  const std::int64_t current = slot.intent ? slot.intent->revision : 0;
  // Revisions only rise, as every running pass compares against them. With 4 stored, an exact 9
  // gives 9, while an exact 3 or 4, or none, gives 5.
  const std::int64_t revision =
      exactRevision && *exactRevision > current ? *exactRevision : current + 1;
  slot.intent = PreviewUserIntent{
      .identity = std::move(identity), .desiredOpen = desiredOpen, .revision = revision};
  // A wish without a record, such as a close, keeps the ticket remembered earlier.
  if (ticketRecord) slot.ticket = std::move(ticketRecord);
  slot.failure.reset();
  // Stays set until the reconciliation's completion callback clears it, across however many passes
  // that takes.
  slot.transitioning = true;
  notifyListeners();
  // A running reconciliation notices the new revision by itself, so the caller joins it. A second
  // one would work on the same window at the same time.
  if (slot.reconciliation) return *slot.reconciliation;
  return startReconciliation(key);
}

Future<void> PreviewService::startReconciliation(const std::string& userTicketKey) {
  Future<void> running = toFuture(reconcileUser(weakGuard(this), userTicketKey));
  // Stored before the callback is attached, so the callback finds this future in the slot whenever
  // it runs.
  m_state.slot(userTicketKey).reconciliation = running;
  running.whenDone([weak = weak_from_this(), userTicketKey, running] {
    const auto self = weak.lock();
    if (!self) return;
    PreviewUserTicketSlot& slot = self->m_state.slot(userTicketKey);
    // Only the reconciliation still stored may clear the slot. A later one keeps its entry and its
    // transitioning mark.
    if (slot.reconciliation && *slot.reconciliation == running) {
      slot.reconciliation.reset();
      slot.transitioning = false;
      self->notifyListeners();
    }
  });
  return running;
}

// Holds only for an open wish of exactly this revision. A missing slot or intent counts as
// outdated.
bool PreviewService::isCurrent(const std::string& userTicketKey, std::int64_t revision) const {
  const PreviewUserTicketSlot* slot = m_state.findSlot(userTicketKey);
  return slot && slot->intent && slot->intent->revision == revision && slot->intent->desiredOpen;
}

// Each round copies the newest intent, carries it out and ends if no newer one came. If revision 3
// is opening when a close arrives as 4, the next check in openUserPass() fails, the window is
// disposed and the following round closes under revision 4.
QCoro::Task<void> PreviewService::reconcileUser(Guard guard, std::string userTicketKey) {
  // Started from setUserDesired(), which stores this reconciliation first.
  co_await afterCurrentEvent();
  while (true) {
    std::optional<PreviewUserIntent> intent;
    {
      // The strong reference ends with this block. Kept across the awaits below, it would hold the
      // service alive for the whole pass.
      const auto self = guard.lock();
      if (!self) co_return;
      if (const PreviewUserTicketSlot* slot = self->m_state.findSlot(userTicketKey)) {
        intent = slot->intent;
      }
    }
    if (!intent) co_return;
    const std::int64_t revision = intent->revision;
    if (!intent->desiredOpen) {
      // The step may refer to the local intent, because the coroutine's frame keeps it until the
      // await is over. Failures of closing are stored by the step itself.
      co_await startStep(guard, [&intent, revision](PreviewService& service) {
        return service.closeAndDisposeUser(intent->identity, revision);
      });
      const auto self = guard.lock();
      // An unchanged revision means the close was the last word. Otherwise the loop takes up the
      // newer wish.
      if (!self || self->m_state.intentRevision(userTicketKey) == revision) co_return;
      continue;
    }
    std::exception_ptr failure;
    try {
      if (co_await openUserPass(guard, intent->identity, revision) == PassOutcome::shown) {
        co_return;
      }
      continue;
    } catch (const OwnerDisposed&) {
      co_return;
    } catch (...) {
      // A handler cannot contain co_await, so the error is kept and the cleanup runs after the try
      // block. The other steps here use the same pattern.
      failure = std::current_exception();
    }
    // A failed pass may have left a window half set up, so it is disposed before the failure is
    // reported. The result is empty when that worked and otherwise the text of the second failure.
    const std::optional<std::string> cleanup = co_await startStep(
        guard,
        [&intent](PreviewService& service) { return service.disposeExact(intent->identity); });
    const auto self = guard.lock();
    if (!self) co_return;
    // With a newer wish in place this failure is out of date: it is dropped and the loop goes
    // round again.
    if (self->m_state.intentRevision(userTicketKey) == revision) {
      self->reportUserFailure(userTicketKey, revision, failure, cleanup);
      co_return;
    }
  }
}

// One pass toward an open preview: create, the startup view, configure (or wait for the window
// that already was), show. Superseded when a newer wish arrived meanwhile; the window is then
// disposed. Policy: stop at the first failure, which the caller stores.
QCoro::Task<PreviewService::PassOutcome> PreviewService::openUserPass(
    Guard guard, PreviewInstanceIdentity identity, std::int64_t revision) {
  const std::string key = identity.userTicketKey();
  // Caches the step's answer; whether the pass is still the current one.
  const auto settle = [&guard, &key, revision](const PreviewInstanceDescription& description) {
    // Runs after each answer, since a newer wish can arrive during any await. The answer is cached
    // even when the pass turns out to be outdated.
    const auto self = guard.check();
    self->cacheDescription(description);
    return self->isCurrent(key, revision);
  };
  // The references stay valid because this closure and what it captures live in the pass's frame,
  // and each call is awaited on the spot.
  const auto superseded = [&guard, &identity]() -> QCoro::Task<PassOutcome> {
    co_await startStep(
        guard, [&identity](PreviewService& service) { return service.disposeExact(identity); });
    co_return PassOutcome::superseded;
  };
  const PreviewInstanceDescription created = co_await bridgeOf(guard)->create(identity, revision);
  if (!settle(created)) co_return co_await superseded();
  const PreviewInstanceDescription startup = co_await bridgeOf(guard)->showStartup(identity);
  if (!settle(startup)) co_return co_await superseded();
  // The window already existed and has its configuration, so configuring is skipped.
  if (created.configured) {
    // Waiting is only right while the window is not ready. For one that already is, the wait would
    // be for an event that has passed.
    if (!created.ready) {
      const PreviewInstanceDescription ready = co_await startStep(
          guard, [&identity](PreviewService& service) { return service.waitUntilReady(identity); });
      if (!settle(ready)) co_return co_await superseded();
    }
  } else {
    // The slot may change during the next await, so the ticket is copied and no pointer into the
    // state is kept.
    std::optional<RivuTicket> ticket;
    if (const PreviewUserTicketSlot* slot = guard.check()->m_state.findSlot(key)) {
      ticket = slot->ticket;
    }
    PreviewInstanceConfiguration configuration = guard.check()->configurationFor(identity, ticket);
    const PreviewInstanceDescription configured =
        co_await bridgeOf(guard)->configure(std::move(configuration), identity, revision);
    if (!settle(configured)) co_return co_await superseded();
    if (!configured.ready) {
      const PreviewInstanceDescription ready = co_await startStep(
          guard, [&identity](PreviewService& service) { return service.waitUntilReady(identity); });
      if (!settle(ready)) co_return co_await superseded();
    }
  }
  const PreviewInstanceDescription shown = co_await bridgeOf(guard)->show(identity);
  // Checked once more after showing: a close that came in meanwhile still takes the window away.
  if (!settle(shown)) co_return co_await superseded();
  const auto self = guard.check();
  self->m_state.clearFailure(identity);
  self->notifyListeners();
  co_return PassOutcome::shown;
}

// Stores one text for both failures, such as "show (bridge-failure): lost Cleanup: " followed by
// the dispose's own text. A newer revision makes it drop the report.
void PreviewService::reportUserFailure(const std::string& userTicketKey, std::int64_t revision,
                                       const std::exception_ptr& error,
                                       const std::optional<std::string>& cleanup) {
  if (m_state.intentRevision(userTicketKey) != revision) return;
  std::string failure = readableFailure(error);
  if (cleanup) failure += " Cleanup: " + *cleanup;
  m_state.slot(userTicketKey).failure = std::move(failure);
  notifyListeners();
}

QCoro::Task<void> PreviewService::closeAndDisposeUser(PreviewInstanceIdentity identity,
                                                      std::int64_t revision) {
  // Taken before the first suspension, while this object is certain to exist. After an await the
  // service is reached through the guard only.
  const auto guard = weakGuard(this);
  std::exception_ptr failure;
  try {
    // The cache is asked first to save a call. A window known neither there nor to the native side
    // is not closed, only disposed.
    bool known = guard.check()->m_state.cached(identity.key()) != nullptr;
    if (!known) {
      known = (co_await bridgeOf(guard)->describe(identity)).has_value();
    }
    if (known) {
      const PreviewInstanceDescription closed = co_await bridgeOf(guard)->close(identity);
      guard.check()->cacheDescription(closed);
    }
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs even if closing failed, so that one failure does not keep the window from being disposed.
  const std::optional<std::string> cleanup = co_await startStep(
      guard, [&identity](PreviewService& service) { return service.disposeExact(identity); });
  const auto self = guard.check();
  // A newer wish has already reset the slot's failure, and an older close must not put one back.
  if (self->m_state.intentRevision(identity.userTicketKey()) == revision && (failure || cleanup)) {
    std::string text;
    if (failure) text = readableFailure(failure);
    // With both failures the text reads "A Cleanup: B", with the dispose's alone "Cleanup: B".
    if (cleanup) text += (text.empty() ? "" : " ") + std::string("Cleanup: ") + *cleanup;
    self->m_state.slot(identity.userTicketKey()).failure = std::move(text);
  }
  self->notifyListeners();
}

// A retry is a new open wish with the next revision, so a pass still running for the old one
// becomes outdated. The identity is built first because both strings are moved away at the end.
Future<void> PreviewService::retryUser(std::string project, std::string ticket) {
  const PreviewInstanceIdentity identity = PreviewInstanceIdentity::user(project, ticket);
  std::optional<RivuTicket> remembered;
  if (const PreviewUserTicketSlot* slot = m_state.findSlot(identity.userTicketKey())) {
    remembered = slot->ticket;
  }
  m_state.clearFailure(identity);
  return setUserDesired(std::move(project), std::move(ticket), true, std::nullopt,
                        std::move(remembered));
}

// Closes the window without disposing it, and involves neither a wish nor a revision. The failure
// is stored under the identity, where success clears it.
QCoro::Task<void> PreviewService::hideUserDesktop(PreviewInstanceIdentity identity) {
  const auto guard = weakGuard(this);
  std::exception_ptr failure;
  try {
    const PreviewInstanceDescription closed = co_await bridgeOf(guard)->close(identity);
    const auto self = guard.check();
    self->m_state.cache(closed);
    self->m_state.clearFailure(identity);
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = guard.check();
  if (failure) self->m_state.setFailure(identity, readableFailure(failure));
  self->notifyListeners();
}

// ---- Single previews ---------------------------------------------------------------------------

void PreviewService::failReadyWaiter(const std::string& identityKey) {
  const auto found = m_readyWaiters.find(identityKey);
  if (found == m_readyWaiters.end()) return;
  // Copied and erased before completing: the copy keeps the waiter alive, and code resumed by the
  // error no longer finds it in the map.
  const std::shared_ptr<ReadyWaiter> waiter = found->second;
  m_readyWaiters.erase(found);
  waiter->ready.tryCompleteError(std::make_exception_ptr(PreviewStateError(kDisposedBeforeReady)));
}

// Returns nothing on success and a readable text on failure, so callers can attach it to an error
// they already hold. Only a destroyed service is passed on as an exception.
QCoro::Task<std::optional<std::string>> PreviewService::disposeExact(
    PreviewInstanceIdentity identity) {
  const auto guard = weakGuard(this);
  const std::string key = identity.key();
  // Comes first so that a wait for this preview ends now and not at its limit.
  guard.check()->failReadyWaiter(key);
  std::exception_ptr failure;
  try {
    co_await bridgeOf(guard)->dispose(identity);
    const auto self = guard.check();
    self->m_state.uncache(key);
    self->notifyListeners();
    co_return std::nullopt;
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // Asks whether the window is gone despite the failed dispose. If so, its cache entry goes too,
    // but the failure is still returned.
    const std::optional<PreviewInstanceDescription> described =
        co_await bridgeOf(guard)->describe(identity);
    if (!described) guard.check()->m_state.uncache(key);
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    // The dispose's own failure is the one reported.
  }
  guard.check()->notifyListeners();
  co_return readableFailure(failure);
}

QCoro::Task<PreviewInstanceDescription> PreviewService::waitUntilReady(
    PreviewInstanceIdentity identity) {
  const auto guard = weakGuard(this);
  const std::string key = identity.key();
  std::shared_ptr<ReadyWaiter> waiter;
  if (const auto found = m_readyWaiters.find(key); found != m_readyWaiters.end()) {
    waiter = found->second;
  } else {
    waiter = std::make_shared<ReadyWaiter>();
    // The callback holds the completer and not the waiter. The waiter owns the timer, so capturing
    // it would make a cycle that keeps both alive.
    waiter->limit = clock().singleShot(kWaitLimit, [ready = waiter->ready] {
      ready.tryCompleteError(std::make_exception_ptr(TimedOut(kWaitLimit)));
    });
    m_readyWaiters.emplace(key, waiter);
  }
  // The waiter rides along (not the service), so a dropped one still ends by its limit.
  const Future<PreviewInstanceDescription> ready = waiter->ready.future();
  std::exception_ptr failure;
  std::optional<PreviewInstanceDescription> description;
  try {
    description = co_await ready;
  } catch (...) {
    failure = std::current_exception();
  }
  // Locks without throwing, so the result still reaches the caller when the service is gone.
  if (const auto self = guard.lock()) {
    // Compares the waiter itself, since a dropped or failed one may have been replaced under the
    // same key, and the newer one must stay.
    if (const auto found = self->m_readyWaiters.find(key);
        found != self->m_readyWaiters.end() && found->second == waiter) {
      self->m_readyWaiters.erase(found);
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*description);
}

// Without a description there is nothing to hand to the waiting step, so its wait goes on. The map
// entry is left for waitUntilReady() to remove.
void PreviewService::completeReadyWaiter(const PreviewBridgeEvent& event) {
  if (!event.description) return;
  const auto found = m_readyWaiters.find(event.identity.key());
  if (found == m_readyWaiters.end()) return;
  found->second->ready.tryComplete(*event.description);
}

// Creates a window outside the wish mechanism: it has no intent, uses the fixed revision 1 and
// reports failure by throwing to its caller.
QCoro::Task<PreviewInstanceDescription> PreviewService::createAgent(
    PreviewInstanceIdentity identity, AgentCreation creation) {
  attachBridge();
  if (identity.isUser()) throw PreviewArgumentError("owner", kAgentOwnerRequired);
  const auto guard = weakGuard(this);
  std::optional<RivuTicket> ticket;
  // Borrows the ticket remembered for the user's preview of the same ticket. If there is none, the
  // configuration falls back to the identity.
  if (const PreviewUserTicketSlot* slot = m_state.findSlot(identity.userTicketKey())) {
    ticket = slot->ticket;
  }
  PreviewInstanceConfiguration configuration =
      configurationFor(identity, ticket).copyWith(creation.sourceRevision, creation.stateLabel);
  std::exception_ptr failure;
  try {
    PreviewInstanceDescription last = co_await bridgeOf(guard)->create(identity, 1);
    guard.check()->m_state.cache(last);
    // Thrown after the create, so the cleanup below has a real window to dispose.
    if (creation.simulateFailure) throw PreviewStateError(kInjectedFailure);
    last = co_await bridgeOf(guard)->configure(configuration, identity, 1);
    guard.check()->m_state.cache(last);
    if (!last.ready)
      last = co_await startStep(
          guard, [&identity](PreviewService& service) { return service.waitUntilReady(identity); });
    if (creation.show) last = co_await bridgeOf(guard)->show(identity);
    guard.check()->cacheDescription(last);
    co_return last;
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // The window is disposed before the error goes on. The cleanup's own text is not used, so the
  // caller sees the first failure.
  co_await startStep(
      guard, [&identity](PreviewService& service) { return service.disposeExact(identity); });
  std::rethrow_exception(failure);
}

// ---- The registry and the native events ------------------------------------------------------

void PreviewService::launchJoined(Future<void> reconciliation) {
  launch([reconciliation]() -> QCoro::Task<void> { co_await reconciliation; },
         std::string("carry out a resident preview request"));
}

QCoro::Task<void> PreviewService::reconcile() {
  attachBridge();
  const auto guard = weakGuard(this);
  try {
    const std::vector<PreviewInstanceDescription> listed = co_await bridgeOf(guard)->describeAll();
    const auto self = guard.check();
    self->m_state.replaceCache(listed);
    for (const PreviewInstanceDescription& description : listed) {
      const PreviewInstanceIdentity& identity = description.identity;
      // Agent and desktop previews are cached like the rest but carry no wish to reconcile.
      if (!identity.isUser() || identity.isDesktopUser()) continue;
      PreviewUserTicketSlot& slot = self->m_state.slot(identity.userTicketKey());
      // A wish already made here outranks what the native side lists.
      if (slot.intent) continue;
      // Adopts the window's present state as the wish, so a hidden one is closed and disposed
      // below. Keeping its revision makes later wishes count on from it: 7 listed gives 8 next.
      slot.intent = PreviewUserIntent{.identity = identity,
                                      .desiredOpen = description.visible,
                                      .revision = description.revision};
    }
    self->notifyListeners();
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    // An unreadable registry leaves the cache and the intents as they were.
  }
  std::vector<Future<void>> running;
  {
    const auto self = guard.check();
    // Keys are collected first because starting a reconciliation writes to the slots and must not
    // disturb this iteration.
    std::vector<std::string> keys;
    for (const auto& [key, slot] : self->m_state.slots()) {
      if (slot.intent) keys.push_back(key);
    }
    for (const std::string& key : keys) {
      const PreviewUserTicketSlot& slot = self->m_state.slot(key);
      running.push_back(slot.reconciliation ? *slot.reconciliation
                                            : self->startReconciliation(key));
    }
  }
  // They are all under way by now, so awaiting them in turn takes no longer than the slowest.
  for (const Future<void>& reconciliation : running) {
    try {
      co_await reconciliation;
    } catch (...) {
      // Each reconciliation stores its own failure.
    }
  }
}

void PreviewService::handleBridgeEvent(PreviewBridgeEvent event) {
  // Cached before the branches so that they have the last word: a "disposed" event that carries a
  // description still ends uncached.
  if (event.description) m_state.cache(*event.description);
  const PreviewInstanceIdentity& identity = event.identity;
  const std::string& name = event.event;
  if (name == PreviewBridgeEvent::kReady) {
    completeReadyWaiter(event);
  } else if (name == PreviewBridgeEvent::kRequestClose) {
    // The owner decides: an agent's window is disposed, a desktop one only hidden, and a ticket's
    // preview gets a close wish, so its slot and revision stay in step.
    if (!identity.isUser()) {
      launch(
          [guard = weakGuard(this), identity]() -> QCoro::Task<void> {
            co_await startStep(guard, [&identity](PreviewService& service) {
              return service.disposeExact(identity);
            });
          },
          std::string("close a resident preview"));
    } else if (identity.isDesktopUser()) {
      launch(hideUserDesktop(identity), std::string("hide a desktop preview"));
    } else {
      launchJoined(setUserDesired(identity.project(), identity.ticket(), false));
    }
  } else if (name == PreviewBridgeEvent::kRequestRetry && identity.isUser()) {
    if (identity.isDesktopUser()) {
      // Desktop previews have no wish to repeat, so a retry only clears the stored failure.
      m_state.clearFailure(identity);
    } else {
      launchJoined(retryUser(identity.project(), identity.ticket()));
    }
  } else if (name == PreviewBridgeEvent::kFailure && identity.isUser()) {
    m_state.setFailure(identity, event.failure.value_or(kWindowFailure));
  } else if (name == PreviewBridgeEvent::kDisposed) {
    m_state.uncache(identity.key());
  }
  // Reached for every event. Those without a matching branch, such as "requestFocusSource" or an
  // agent's failure, do nothing more than this and the caching.
  notifyListeners();
}

// The given command replaces a "command" entry already among the parameters. The shared pointer
// passed along keeps the service alive while the command runs.
QCoro::Task<Value> PreviewService::executeServiceCommand(std::string command,
                                                         InspectionParameters parameters) {
  parameters["command"] = std::move(command);
  co_return co_await PreviewServiceCommands::answer(shared_from_this(), std::move(parameters));
}

}  // namespace trevix
