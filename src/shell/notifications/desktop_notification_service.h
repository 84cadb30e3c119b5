#pragma once

// The desktop side of notifications: permission, the user's choice on this machine, and the
// routes of clicked notifications. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "gateway/workspace/rivu_notification_registration_status.h"
#include "models/rivu_project_notification.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace trevix {

class Clock;
class FreedesktopNotificationsPlugin;
class PreferencesStore;

class DesktopNotificationService {
 public:
  virtual ~DesktopNotificationService() = default;

  // Whether this service handles notifications itself; otherwise the provider takes the
  // gateway's path.
  virtual bool isSupported() const = 0;
  virtual Stream<RivuNotificationRoute> observeRoutes() = 0;
  virtual QCoro::Task<std::optional<bool>> readEnabled() = 0;
  virtual QCoro::Task<RivuNotificationRegistrationStatus> registerNotifications() = 0;
  virtual QCoro::Task<RivuNotificationRegistrationStatus> disable() = 0;
  virtual QCoro::Task<RivuNotificationRegistrationStatus> checkRegistrationStatus() = 0;
  virtual QCoro::Task<void> openSettings() = 0;
  virtual void dispose() = 0;

  // The platform's desktop service over the user's preferences: the freedesktop notification
  // service of the user's session bus where there is a session bus, else one that is unsupported
  // (the provider then takes the gateway's path).
  static std::shared_ptr<DesktopNotificationService> create(
      std::shared_ptr<PreferencesStore> preferences);
  // The same over a freedesktop plug-in of the caller's, on a bus of its own; unsupported when
  // that plug-in has no bus.
  static std::shared_ptr<DesktopNotificationService> create(
      std::shared_ptr<PreferencesStore> preferences,
      std::shared_ptr<FreedesktopNotificationsPlugin> plugin);
};

}  // namespace trevix
