#pragma once

// The desktop notifications of one account as its workspace shows them. The feature bindings
// own it, start it and dispose it with the workspace. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "gateway/workspace/rivu_notification_registration_status.h"

#include <qcoro/qcorotask.h>

namespace trevix {

class NotificationsProvider : public Listenable {
 public:
  // Registers for desktop notifications.
  virtual void start() = 0;
  // The application returned to the foreground.
  virtual void handleAppResumed() = 0;
  // What the settings sheet shows and changes.
  virtual bool enabled() = 0;
  virtual bool isSupported() const = 0;
  virtual const RivuNotificationRegistrationStatus& status() const = 0;
  virtual Future<void> setEnabled(bool wanted) = 0;
  virtual Future<void> refresh() = 0;
  virtual QCoro::Task<void> openSettings() = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
