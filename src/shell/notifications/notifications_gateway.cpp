/*
 * Puts the notification part of the workspace gateway behind the smaller NotificationsGateway
 * interface, passing calls and results through unchanged. The adapter class is local to this file
 * and is reached only through over().
 */
#include "shell/notifications/notifications_gateway.h"

#include "gateway/workspace/rivu_gateway.h"

#include <utility>

namespace trevix {

namespace {

class WorkspaceNotificationsGateway final : public NotificationsGateway {
 public:
  explicit WorkspaceNotificationsGateway(std::shared_ptr<RivuGateway> gateway)
      : m_gateway(std::move(gateway)) {}

  Stream<RivuNotificationRegistrationStatus> observeNotificationRegistrationStatus() override {
    return m_gateway->observeNotificationRegistrationStatus();
  }
  Stream<RivuNotificationRoute> observeNotificationRoutes() override {
    return m_gateway->observeNotificationRoutes();
  }
  QCoro::Task<std::optional<bool>> readNotificationPreference() override {
    return m_gateway->readNotificationPreference();
  }
  QCoro::Task<RivuNotificationRegistrationStatus> registerNotifications(
      bool requestPermission) override {
    // The gateway's task is returned directly rather than awaited here, so this adapter adds no
    // coroutine of its own and a failure reaches the caller through that task.
    return m_gateway->registerNotifications(requestPermission);
  }
  QCoro::Task<RivuNotificationRegistrationStatus> disableNotifications() override {
    return m_gateway->disableNotifications();
  }

 private:
  // Shared ownership keeps the gateway alive for as long as this adapter exists.
  std::shared_ptr<RivuGateway> m_gateway;
};

}  // namespace

std::shared_ptr<NotificationsGateway> NotificationsGateway::over(
    std::shared_ptr<RivuGateway> gateway) {
  return std::make_shared<WorkspaceNotificationsGateway>(std::move(gateway));
}

}  // namespace trevix
