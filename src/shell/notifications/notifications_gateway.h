#pragma once

// The notification operations of the workspace gateway, for platforms without a desktop service.
// over() serves them from the workspace gateway itself; tests serve them from a stand-in.
//
// Lifetime: shared by its provider; the workspace gateway it wraps lives as long as the account's
// gateway scope, which outlives the provider.

#include "base/async/stream.h"
#include "gateway/workspace/rivu_notification_registration_status.h"
#include "models/rivu_project_notification.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace trevix {

class RivuGateway;

class NotificationsGateway {
 public:
  virtual ~NotificationsGateway() = default;

  virtual Stream<RivuNotificationRegistrationStatus> observeNotificationRegistrationStatus() = 0;
  virtual Stream<RivuNotificationRoute> observeNotificationRoutes() = 0;
  virtual QCoro::Task<std::optional<bool>> readNotificationPreference() = 0;
  virtual QCoro::Task<RivuNotificationRegistrationStatus> registerNotifications(
      bool requestPermission) = 0;
  virtual QCoro::Task<RivuNotificationRegistrationStatus> disableNotifications() = 0;

  static std::shared_ptr<NotificationsGateway> over(std::shared_ptr<RivuGateway> gateway);
};

}  // namespace trevix
