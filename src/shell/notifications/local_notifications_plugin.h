#pragma once

// The platform's local-notifications service as the desktop notification service uses it.
// Absent answers stand for a platform that has no implementation or answered nothing. Runs on
// the engine's event loop.

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace trevix {

class LocalNotificationsPlugin {
 public:
  struct LaunchDetails {
    bool launchedByNotification = false;
    std::optional<std::string> payload;
  };
  struct Permissions {
    bool enabled = false;
    bool provisional = false;
  };
  using ClickHandler = std::function<void(std::optional<std::string> payload)>;

  virtual ~LocalNotificationsPlugin() = default;

  // Without asking for any permission or presenting anything while in front.
  virtual QCoro::Task<std::optional<bool>> initialize(ClickHandler onClicked) = 0;
  virtual QCoro::Task<std::optional<LaunchDetails>> launchDetails() = 0;
  // Alert, badge and sound; whether granted.
  virtual QCoro::Task<std::optional<bool>> requestPermissions() = 0;
  virtual QCoro::Task<std::optional<Permissions>> checkPermissions() = 0;
};

}  // namespace trevix
