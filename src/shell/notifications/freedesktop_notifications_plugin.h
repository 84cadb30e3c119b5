#pragma once

// The desktop's local notifications on Linux: the freedesktop Notifications service on the
// session bus (org.freedesktop.Notifications). That service has no permission of its own: where
// it answers, notifications are allowed; where no bus or no service answers, the plug-in answers
// nothing. A notification this plug-in posted carries its payload, and a click on it (the
// service's "default" action) hands that payload to the click handler.
//
// Lifetime: made by create() and owned by the desktop notification service; its calls keep a weak
// guard and answer nothing once it is gone. Each call to the bus is bounded (kCallTimeout). Runs
// on the engine's event loop.

#include "shell/notifications/local_notifications_plugin.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class FreedesktopNotificationsPlugin final
    : public LocalNotificationsPlugin,
      public std::enable_shared_from_this<FreedesktopNotificationsPlugin> {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{5000};
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kDefaultAction = "default";

  // Over the bus at `busAddress` ("unix:path=…"), or the user's session bus when none is given.
  static std::shared_ptr<FreedesktopNotificationsPlugin> create(
      std::string applicationName, std::optional<std::string> busAddress = std::nullopt);
  ~FreedesktopNotificationsPlugin() override;

  // Whether a bus is connected at all; without one nothing is supported here.
  bool hasBus() const;

  QCoro::Task<std::optional<bool>> initialize(ClickHandler onClicked) override;
  QCoro::Task<std::optional<LaunchDetails>> launchDetails() override;
  QCoro::Task<std::optional<bool>> requestPermissions() override;
  QCoro::Task<std::optional<Permissions>> checkPermissions() override;

  // Posts a notification whose click hands `payload` on; its id, or none when the service did not
  // take it.
  QCoro::Task<std::optional<std::uint32_t>> post(std::string title, std::string body,
                                                 std::string payload);

  // The plug-in's connection (freedesktop_notifications_plugin_p.h).
  class Bus;

 private:
  FreedesktopNotificationsPlugin(std::string applicationName,
                                 std::optional<std::string> busAddress);
  // Whether the service answers on the bus.
  QCoro::Task<bool> serviceAnswers();
  void invoked(std::uint32_t id, const std::string& action);
  void closed(std::uint32_t id);

  std::string m_applicationName;
  std::unique_ptr<Bus> m_bus;
  ClickHandler m_onClicked;
  // The payloads of the notifications posted and not yet closed, by id.
  std::map<std::uint32_t, std::string> m_payloads;
};

}  // namespace trevix
