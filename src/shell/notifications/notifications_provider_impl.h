#pragma once

// Notifications for the signed-in account on this machine: the registration status, the
// optimistic on/off value, clicks routed into the workspace, and (on the gateway's path only)
// recovery refreshes after 5, 20, 60 and 300 seconds.
//
// Lifetime: made by create() and held by std::shared_ptr by the account graph's feature
// bindings, which call dispose(). It owns its desktop service, its subscriptions and its
// recovery timer; its coroutines keep a weak guard and drop their results once it is disposed
// or gone. A refresh generation drops stale reads; a mutation number lets only the newest
// toggle finish. Runs on the engine's event loop; the clock must outlive it.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "gateway/workspace/rivu_notification_registration_status.h"
#include "predicted_value/predicted_value_manager.h"
#include "shell/notifications/notifications_provider.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class DesktopNotificationService;
class NotificationNavigation;
class NotificationsGateway;
class PreferencesStore;
class Timer;

class NotificationsProviderImpl final
    : public NotificationsProvider,
      public std::enable_shared_from_this<NotificationsProviderImpl> {
 public:
  static constexpr std::array<std::chrono::seconds, 4> kRecoverySchedule = {
      std::chrono::seconds(5), std::chrono::seconds(20), std::chrono::seconds(60),
      std::chrono::seconds(300)};

  struct Services {
    std::shared_ptr<NotificationsGateway> gateway;
    std::shared_ptr<NotificationNavigation> navigation;
    std::shared_ptr<PreferencesStore> preferences;
    // The platform's service (DesktopNotificationService::create) unless given.
    std::shared_ptr<DesktopNotificationService> desktop{};
    // Integration failures; none drops them.
    std::shared_ptr<DebugLog> log{};
  };

  static std::shared_ptr<NotificationsProviderImpl> create(Services services, Clock& clock);
  ~NotificationsProviderImpl() override;

  void start() override;
  bool enabled() override { return enabledState().value(); }
  PredictedValueManager<bool>& enabledState();
  bool isSupported() const override;
  const RivuNotificationRegistrationStatus& status() const override { return m_status; }
  Future<void> refresh() override;
  Future<void> setEnabled(bool wanted) override;
  QCoro::Task<void> openSettings() override;
  void handleAppResumed() override;
  void dispose() override;
  bool isDisposed() const { return m_disposed; }

  // registered: on; denied, not determined, disabled, unsupported: off; the rest: `fallback`.
  static bool enabledForStatus(const RivuNotificationRegistrationStatus& status, bool fallback);

 private:
  NotificationsProviderImpl(Services services, Clock& clock);
  QCoro::Task<void> restorePreference();
  QCoro::Task<void> runRefresh();
  void adoptRegistrationStatus(const RivuNotificationRegistrationStatus& status);
  void updateStatus(RivuNotificationRegistrationStatus status);
  void scheduleRecovery(const RivuNotificationRegistrationStatus& status);
  QCoro::Task<void> finishMutation(QCoro::Task<RivuNotificationRegistrationStatus> predicting,
                                   std::uint64_t mutation);
  void refreshAgainIfRequested();
  void reportFailure(const std::exception_ptr& error) const;
  static QCoro::Task<RivuNotificationRegistrationStatus> remoteStep(
      std::shared_ptr<DesktopNotificationService> desktop,
      std::shared_ptr<NotificationsGateway> gateway, std::shared_ptr<DebugLog> log, bool wanted);

  Services m_services;
  Clock& m_clock;
  std::vector<StreamSubscription> m_subscriptions;
  std::unique_ptr<Timer> m_recovery;
  std::size_t m_recoveryAttempts = 0;
  std::uint64_t m_refreshGeneration = 0;
  std::uint64_t m_mutationNumber = 0;
  bool m_refreshAgain = false;
  Future<void> m_runningRefresh;
  Future<void> m_pendingMutation;
  std::unique_ptr<PredictedValueManager<bool>> m_enabledState;
  bool m_started = false;
  bool m_disposed = false;
  RivuNotificationRegistrationStatus m_status;
};

}  // namespace trevix
