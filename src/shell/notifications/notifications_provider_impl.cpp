/*
 * Merges registration answers from the desktop service or the workspace gateway into one status
 * and a predicted on/off value, and tells listeners about changes. Starting subscribes to clicks,
 * restores the stored choice and then refreshes. Adopted refresh answers update both status and
 * value, while a toggle shows its wanted value first and settles when the remote step answers. A
 * refresh requested while other work is pending is remembered and run afterwards. After an await,
 * the coroutines lock their guard again and compare counters, since a toggle, a newer status or
 * disposal may have intervened.
 */
#include "shell/notifications/notifications_provider_impl.h"

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/log.h"
#include "shell/notifications/desktop_notification_service.h"
#include "shell/notifications/notification_navigation.h"
#include "shell/notifications/notifications_gateway.h"

#include <optional>
#include <utility>

namespace trevix {

namespace {

using NotificationState = RivuNotificationRegistrationState;

RivuNotificationRegistrationStatus unavailableStatus() {
  return RivuNotificationRegistrationStatus{NotificationState::unavailable, std::nullopt};
}

}  // namespace

NotificationsProviderImpl::NotificationsProviderImpl(Services services, Clock& clock)
    : m_services(std::move(services)), m_clock(clock) {
  // The other methods use the desktop service without a null check, so it is filled in here.
  if (!m_services.desktop) {
    m_services.desktop = DesktopNotificationService::create(m_services.preferences);
  }
}

NotificationsProviderImpl::~NotificationsProviderImpl() {
  if (m_recovery) m_recovery->cancel();
}

std::shared_ptr<NotificationsProviderImpl> NotificationsProviderImpl::create(Services services,
                                                                             Clock& clock) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership must exist
  // before weak_from_this() yields a usable pointer.
  return std::shared_ptr<NotificationsProviderImpl>(
      new NotificationsProviderImpl(std::move(services), clock));
}

bool NotificationsProviderImpl::enabledForStatus(const RivuNotificationRegistrationStatus& status,
                                                 bool fallback) {
  switch (status.state) {
    case NotificationState::registered:
      return true;
    case NotificationState::denied:
    case NotificationState::notDetermined:
    case NotificationState::disabled:
    case NotificationState::unsupported:
      return false;
    // These states do not say whether notifications are on, so the caller's value stands:
    // unavailable with a fallback of true stays true.
    case NotificationState::registering:
    case NotificationState::unavailable:
    case NotificationState::tokenUnavailable:
      return fallback;
  }
  return fallback;
}

bool NotificationsProviderImpl::isSupported() const {
  return m_services.desktop->isSupported();
}

PredictedValueManager<bool>& NotificationsProviderImpl::enabledState() {
  // Built on first use rather than in the constructor, where weak_from_this() would still be
  // empty. The starting value comes from whatever status is held at that moment.
  if (!m_enabledState) {
    m_enabledState = std::make_unique<PredictedValueManager<bool>>(m_status.state ==
                                                                   NotificationState::registered);
    const std::weak_ptr<NotificationsProviderImpl> weak = weak_from_this();
    m_enabledState->addListener([weak] {
      if (const auto self = weak.lock(); self && !self->m_disposed) self->notifyListeners();
    });
  }
  return *m_enabledState;
}

void NotificationsProviderImpl::reportFailure(const std::exception_ptr& error) const {
  if (m_services.log) m_services.log->failure("Trevix Rivu notification integration failed", error);
}

void NotificationsProviderImpl::updateStatus(RivuNotificationRegistrationStatus status) {
  if (m_disposed) return;
  m_status = std::move(status);
  notifyListeners();
}

void NotificationsProviderImpl::start() {
  if (m_started || m_disposed) return;
  m_started = true;
  const std::weak_ptr<NotificationsProviderImpl> weak = weak_from_this();
  auto onError = [weak](std::exception_ptr error) {
    if (const auto self = weak.lock()) self->reportFailure(error);
  };
  // Only the gateway path listens for pushed statuses; with a desktop service the status comes
  // from refreshes and toggles.
  if (!isSupported()) {
    m_subscriptions.push_back(m_services.gateway->observeNotificationRegistrationStatus().listen(
        [weak](const RivuNotificationRegistrationStatus& status) {
          if (const auto self = weak.lock()) self->adoptRegistrationStatus(status);
        },
        onError));
  }
  Stream<RivuNotificationRoute> routes = isSupported()
                                             ? m_services.desktop->observeRoutes()
                                             : m_services.gateway->observeNotificationRoutes();
  const std::shared_ptr<NotificationNavigation> navigation = m_services.navigation;
  m_subscriptions.push_back(routes.listen(
      [weak, navigation](const RivuNotificationRoute& route) {
        launch(navigation->openNotification(route), [weak](std::exception_ptr error) {
          if (const auto self = weak.lock()) self->reportFailure(error);
        });
      },
      onError));
  launch(restorePreference(), [weak](std::exception_ptr error) {
    if (const auto self = weak.lock()) self->reportFailure(error);
  });
}

QCoro::Task<void> NotificationsProviderImpl::restorePreference() {
  const auto guard = weakGuard(this);
  // Taken before the read, so a toggle or an adopted status that arrives meanwhile makes the
  // stored value stale. In that case the coroutine ends without its own refresh.
  const std::uint64_t generation = m_refreshGeneration;
  const bool supported = isSupported();
  const std::shared_ptr<DesktopNotificationService> desktop = m_services.desktop;
  const std::shared_ptr<NotificationsGateway> gateway = m_services.gateway;
  try {
    const std::optional<bool> stored = supported ? co_await desktop->readEnabled()
                                                 : co_await gateway->readNotificationPreference();
    auto self = guard.lock();
    if (!self || self->m_refreshGeneration != generation) co_return;
    if (stored) self->enabledState().reconcile(*stored);
  } catch (...) {
    // A failed read is only reported; the refresh below still runs.
    if (auto self = guard.lock()) self->reportFailure(std::current_exception());
  }
  // The future is declared outside the block so that the strong reference is released before the
  // await. Waiting for the refresh therefore does not keep the provider alive.
  Future<void> refreshing;
  {
    auto self = guard.lock();
    if (!self) co_return;
    refreshing = self->refresh();
  }
  co_await refreshing;
}

Future<void> NotificationsProviderImpl::refresh() {
  if (m_disposed) return Future<void>::ready();
  // Requests made during a refresh or a toggle collapse into one flag: three calls during one run
  // cause one further run, not three. The returned future covers the work already in progress, not
  // that later run.
  if (m_pendingMutation.isValid() || m_runningRefresh.isValid()) {
    m_refreshAgain = true;
    return m_pendingMutation.isValid() ? m_pendingMutation : m_runningRefresh;
  }
  Future<void> running = toFuture(runRefresh());
  // A refresh that finished at once has already let go of itself.
  if (!running.isDone()) m_runningRefresh = running;
  return running;
}

QCoro::Task<void> NotificationsProviderImpl::runRefresh() {
  const auto guard = weakGuard(this);
  const std::uint64_t generation = m_refreshGeneration;
  const bool supported = isSupported();
  const std::shared_ptr<DesktopNotificationService> desktop = m_services.desktop;
  const std::shared_ptr<NotificationsGateway> gateway = m_services.gateway;
  std::optional<RivuNotificationRegistrationStatus> answer;
  std::exception_ptr failure;
  try {
    // The gateway has no separate status check here, so registration is called with
    // requestPermission false; a refresh must not request permission.
    answer = supported ? co_await desktop->checkRegistrationStatus()
                       : co_await gateway->registerNotifications(false);
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  if (!failure && self->m_refreshGeneration == generation) {
    try {
      self->adoptRegistrationStatus(*answer);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // A failure is reported even when the read is stale, but it replaces the status only if nothing
  // newer has arrived. The on/off value is left alone.
  if (failure) {
    self->reportFailure(failure);
    if (self->m_refreshGeneration == generation) {
      self->updateStatus(unavailableStatus());
      self->scheduleRecovery(self->m_status);
    }
  }
  // Cleared before the follow-up check, which would otherwise see a running refresh and return
  // without starting another.
  self->m_runningRefresh = Future<void>();
  self->refreshAgainIfRequested();
}

void NotificationsProviderImpl::refreshAgainIfRequested() {
  if (m_disposed || !m_refreshAgain || m_pendingMutation.isValid() || m_runningRefresh.isValid()) {
    return;
  }
  // Reset before the new refresh starts, so that a request arriving during that run is recorded
  // afresh.
  m_refreshAgain = false;
  (void)refresh();
}

void NotificationsProviderImpl::adoptRegistrationStatus(
    const RivuNotificationRegistrationStatus& status) {
  if (m_disposed) return;
  ++m_refreshGeneration;  // reads begun earlier are stale now
  updateStatus(status);
  PredictedValueManager<bool>& state = enabledState();
  // With a confirmed value of true, an unavailable status keeps true while denied changes it to
  // false.
  state.reconcile(enabledForStatus(status, state.confirmedValue()));
  scheduleRecovery(status);
}

Future<void> NotificationsProviderImpl::setEnabled(bool wanted) {
  if (m_disposed || !isSupported()) return Future<void>::ready();
  // Both counters move on: the first makes reads in progress stale, the second stops an older
  // toggle from finishing over this one.
  ++m_refreshGeneration;
  const std::uint64_t mutation = ++m_mutationNumber;
  if (m_recovery) m_recovery->cancel();
  m_recoveryAttempts = 0;
  PredictedValueManager<bool>& state = enabledState();
  // The predicate accepts every prediction, so those of earlier toggles are dropped before the new
  // one is made.
  state.discardPredictionsWhere([](const bool&, const bool&) { return true; });
  updateStatus(RivuNotificationRegistrationStatus{
      wanted ? NotificationState::registering : NotificationState::disabled, std::nullopt});
  // The step captures the services it needs instead of the provider, so it can run to its end
  // after the provider is gone.
  auto commit = [desktop = m_services.desktop, gateway = m_services.gateway, log = m_services.log,
                 wanted]() { return remoteStep(desktop, gateway, log, wanted); };
  PredictionOptions<bool, RivuNotificationRegistrationStatus> options{
      .afterCommit = [wanted](const bool&, const RivuNotificationRegistrationStatus& answer) {
        // The answer can overrule the wish: wanting true and receiving denied gives false, while
        // unavailable keeps true.
        return enabledForStatus(answer, wanted);
      }};
  QCoro::Task<RivuNotificationRegistrationStatus> predicting = state.predict(
      std::move(commit), [wanted](const bool&) { return wanted; }, std::move(options));
  Future<void> finishing = toFuture(finishMutation(std::move(predicting), mutation));
  // A toggle that finished at once has already cleared the field; storing it now would hold back
  // later refreshes.
  if (!finishing.isDone()) m_pendingMutation = finishing;
  return finishing;
}

QCoro::Task<RivuNotificationRegistrationStatus> NotificationsProviderImpl::remoteStep(
    std::shared_ptr<DesktopNotificationService> desktop,
    std::shared_ptr<NotificationsGateway> gateway, std::shared_ptr<DebugLog> log, bool wanted) {
  try {
    if (desktop->isSupported()) {
      co_return wanted ? co_await desktop->registerNotifications() : co_await desktop->disable();
    }
    co_return wanted ? co_await gateway->registerNotifications(true)
                     : co_await gateway->disableNotifications();
  } catch (...) {
    // An exception becomes an unavailable answer instead of reaching the prediction, so after a
    // failed switch-on the value remains on while the status shows the trouble.
    if (log) log->failure("Trevix Rivu notification integration failed", std::current_exception());
  }
  co_return unavailableStatus();
}

QCoro::Task<void> NotificationsProviderImpl::finishMutation(
    QCoro::Task<RivuNotificationRegistrationStatus> predicting, std::uint64_t mutation) {
  const auto guard = weakGuard(this);
  RivuNotificationRegistrationStatus answer = unavailableStatus();
  std::exception_ptr failure;
  try {
    answer = co_await std::move(predicting);
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  if (failure) self->reportFailure(failure);
  // The status, recovery timer and pending future now belong to the newer toggle, so they are left
  // untouched.
  if (self->m_mutationNumber != mutation) co_return;  // superseded by a newer toggle
  self->updateStatus(answer);
  self->scheduleRecovery(answer);
  self->m_pendingMutation = Future<void>();
  self->refreshAgainIfRequested();
}

void NotificationsProviderImpl::scheduleRecovery(const RivuNotificationRegistrationStatus& status) {
  if (m_recovery) {
    m_recovery->cancel();
    m_recovery.reset();
  }
  if (m_disposed || isSupported()) return;
  if (status.state != NotificationState::tokenUnavailable &&
      status.state != NotificationState::unavailable) {
    m_recoveryAttempts = 0;
    return;
  }
  if (m_recoveryAttempts >= kRecoverySchedule.size()) return;
  // The counter picks the delay and then advances: attempt 0 waits 5 seconds, attempt 3 waits 300,
  // and at 4 the check above stops scheduling. Another state, a toggle or a return to the
  // foreground resets it to 0.
  const auto delay = kRecoverySchedule[m_recoveryAttempts++];
  const std::weak_ptr<NotificationsProviderImpl> weak = weak_from_this();
  m_recovery = m_clock.singleShot(delay, [weak] {
    if (const auto self = weak.lock()) (void)self->refresh();
  });
}

QCoro::Task<void> NotificationsProviderImpl::openSettings() {
  if (!isSupported()) co_return;
  // The local copy keeps the service alive across the await even if the provider goes away.
  const std::shared_ptr<DesktopNotificationService> desktop = m_services.desktop;
  co_await desktop->openSettings();
}

void NotificationsProviderImpl::handleAppResumed() {
  if (m_disposed || !m_started) return;
  m_recoveryAttempts = 0;
  (void)refresh();
}

void NotificationsProviderImpl::dispose() {
  if (m_disposed) return;
  // Set before the teardown, so a callback triggered by the steps below finds the provider
  // disposed and does not notify listeners.
  m_disposed = true;
  if (m_recovery) m_recovery->cancel();
  if (m_enabledState) m_enabledState->dispose();
  for (auto& subscription : m_subscriptions) subscription.cancel();
  m_services.desktop->dispose();
  Listenable::dispose();
}

}  // namespace trevix
