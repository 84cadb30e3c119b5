#pragma once

// The desktop notification service over a local-notifications plug-in, the user's preferences
// and a URL launcher. The application never posts a notification: it asks for permission,
// remembers the user's choice on this machine, and routes clicked notifications.
//
// Lifetime: made by create() and owned by the notifications provider, which disposes it; its
// operations keep a weak guard and answer without touching it once it is gone. The operation
// number keeps an older register or disable from storing after a newer one. Runs on the
// engine's event loop.

#include "shell/notifications/desktop_notification_service.h"
#include "shell/notifications/local_notifications_plugin.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class DebugLog;
class PreferencesStore;

class MacDesktopNotificationService final
    : public DesktopNotificationService,
      public std::enable_shared_from_this<MacDesktopNotificationService> {
 public:
  static constexpr std::string_view kPreferenceKey = "trevix_rivu_macos_notifications_enabled_v1";
  static constexpr std::string_view kSettingsUrl =
      "x-apple.systempreferences:com.apple.Notifications-Settings.extension";

  struct Services {
    std::shared_ptr<LocalNotificationsPlugin> plugin;
    std::shared_ptr<PreferencesStore> preferences;
    // Opens a system URL; its answer is ignored.
    std::function<QCoro::Task<void>(std::string url)> openUrl;
    bool supported = false;
    // Ignored payloads of clicked notifications; none drops them.
    std::shared_ptr<DebugLog> log{};
  };

  static std::shared_ptr<MacDesktopNotificationService> create(Services services);

  bool isSupported() const override { return m_services.supported; }
  Stream<RivuNotificationRoute> observeRoutes() override { return m_routes.stream(); }
  QCoro::Task<std::optional<bool>> readEnabled() override;
  QCoro::Task<RivuNotificationRegistrationStatus> registerNotifications() override;
  QCoro::Task<RivuNotificationRegistrationStatus> disable() override;
  QCoro::Task<RivuNotificationRegistrationStatus> checkRegistrationStatus() override;
  QCoro::Task<void> openSettings() override;
  void dispose() override;

  // A clicked notification's payload: a JSON object read as a route; anything else is ignored.
  void emitRoute(const std::optional<std::string>& payload);
  bool isInitialized() const { return m_initialized; }

 private:
  explicit MacDesktopNotificationService(Services services);
  QCoro::Task<bool> ensureInitialized();

  Services m_services;
  StreamController<RivuNotificationRoute> m_routes{StreamKind::Broadcast};
  std::int64_t m_operation = 0;
  bool m_initialized = false;
  bool m_authorized = false;
};

}  // namespace trevix
