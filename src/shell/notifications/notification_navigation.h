#pragma once

// Opens the conversation a clicked notification leads to. The notification navigation adapter implements it.
// Runs on the engine's event loop.

#include "models/rivu_project_notification.h"

#include <qcoro/qcorotask.h>

namespace trevix {

class NotificationNavigation {
 public:
  virtual ~NotificationNavigation() = default;
  virtual QCoro::Task<void> openNotification(RivuNotificationRoute route) = 0;
};

}  // namespace trevix
