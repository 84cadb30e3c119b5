#pragma once

// Opens the conversation a clicked notification leads to. The feature adapters implement it.
// Runs on the engine's event loop.

#include "models/rivu_project_notification.h"

#include <qcoro/qcorotask.h>

namespace trevix {

class NotificationNavigationAdapter {
 public:
  virtual ~NotificationNavigationAdapter() = default;
  virtual QCoro::Task<void> openNotification(RivuNotificationRoute route) = 0;
};

}  // namespace trevix
