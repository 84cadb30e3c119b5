/*
 * Joins a local notifications plug-in with the stored on/off preference and publishes clicked
 * notifications as routes. registerNotifications() and checkRegistrationStatus() load the
 * preferences, initialize the plug-in through ensureInitialized() and then ask it about
 * permission; click and launch payloads pass through emitRoute() to m_routes. m_operation numbers
 * the register and disable calls, so a call resumed after a wait can tell that a newer one has
 * overtaken it. Pending calls do not keep the service alive: they copy the helpers they need into
 * locals and lock the service again through a weak guard.
 */
#include "shell/notifications/mac_desktop_notification_service.h"

#include "shell/notifications/freedesktop_notifications_plugin.h"

#include "backend/api/preferences_store.h"
#include "base/async/launch.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"

#include <utility>

namespace trevix {

namespace {

using MacNotificationState = RivuNotificationRegistrationState;

RivuNotificationRegistrationStatus macNotificationStatus(MacNotificationState state,
                                                         std::optional<std::string> detail = {}) {
  return RivuNotificationRegistrationStatus{state, std::move(detail)};
}

constexpr const char* kMacAllowed = "Allowed by macOS";
constexpr const char* kMacBlocked = "Blocked by macOS";
constexpr const char* kMacRequestFailed = "Could not request macOS notification access";
constexpr const char* kMacReadFailed = "Could not read macOS notification access";

// A platform without local notifications: it answers nothing.
class AbsentNotificationsPlugin final : public LocalNotificationsPlugin {
 public:
  // An absent answer makes ensureInitialized() return false, so a register or check call that gets
  // that far ends as unavailable, not denied.
  QCoro::Task<std::optional<bool>> initialize(ClickHandler) override { co_return std::nullopt; }
  QCoro::Task<std::optional<LaunchDetails>> launchDetails() override { co_return std::nullopt; }
  QCoro::Task<std::optional<bool>> requestPermissions() override { co_return std::nullopt; }
  QCoro::Task<std::optional<Permissions>> checkPermissions() override { co_return std::nullopt; }
};

}  // namespace

std::shared_ptr<DesktopNotificationService> DesktopNotificationService::create(
    std::shared_ptr<PreferencesStore> preferences) {
  return create(std::move(preferences), FreedesktopNotificationsPlugin::create("Trevix Rivu"));
}

std::shared_ptr<DesktopNotificationService> DesktopNotificationService::create(
    std::shared_ptr<PreferencesStore> preferences,
    std::shared_ptr<FreedesktopNotificationsPlugin> plugin) {
  MacDesktopNotificationService::Services services{
      .plugin = nullptr,
      .preferences = std::move(preferences),
      // The desktop names no settings page of its notifications: opening it does nothing.
      .openUrl = [](std::string) -> QCoro::Task<void> { co_return; },
      .supported = false,
  };
  // Decided once, at creation. A null plug-in and one without a connected bus take the same
  // fallback, so services.plugin is not null when ensureInitialized() calls it unchecked.
  if (plugin && plugin->hasBus()) {
    services.plugin = std::move(plugin);
    services.supported = true;
  } else {
    // Without a bus there is no local-notifications service: the provider takes the gateway's
    // path.
    services.plugin = std::make_shared<AbsentNotificationsPlugin>();
  }
  return MacDesktopNotificationService::create(std::move(services));
}

MacDesktopNotificationService::MacDesktopNotificationService(Services services)
    : m_services(std::move(services)) {}

std::shared_ptr<MacDesktopNotificationService> MacDesktopNotificationService::create(
    Services services) {
  return std::shared_ptr<MacDesktopNotificationService>(
      new MacDesktopNotificationService(std::move(services)));
}

QCoro::Task<bool> MacDesktopNotificationService::ensureInitialized() {
  if (m_initialized) co_return true;
  const auto guard = weakGuard(this);
  const std::shared_ptr<LocalNotificationsPlugin> plugin = m_services.plugin;
  // The service holds the plug-in, and the plug-in may keep the click handler; a strong pointer in
  // the handler would form a cycle that frees neither.
  const std::weak_ptr<MacDesktopNotificationService> weak = weak_from_this();
  const std::optional<bool> answer =
      co_await plugin->initialize([weak](std::optional<std::string> payload) {
        if (const auto self = weak.lock()) self->emitRoute(payload);
      });
  // Only an absent answer is a failure; an answer of false is not. m_initialized stays false, so
  // the next call tries again.
  if (!answer) co_return false;
  // Set before the launch details are awaited, so a call arriving during that wait returns at once
  // and does not emit the launch route again.
  if (auto self = guard.lock()) self->m_initialized = true;
  const std::optional<LocalNotificationsPlugin::LaunchDetails> launch =
      co_await plugin->launchDetails();
  if (launch && launch->launchedByNotification) {
    if (auto self = guard.lock()) self->emitRoute(launch->payload);
  }
  co_return true;
}

void MacDesktopNotificationService::emitRoute(const std::optional<std::string>& payload) {
  // A click after dispose() ends here, because the routes are closed. Blank text, invalid JSON and
  // JSON other than an object, such as [1], are dropped without a log entry.
  if (!payload || text::trim(*payload).empty() || m_routes.isClosed()) return;
  const std::optional<Value> decoded = tryParseJson(*payload);
  if (!decoded || !decoded->is_object()) return;
  try {
    m_routes.add(RivuNotificationRoute::fromMap(*decoded));
  } catch (...) {
    // A payload with members of the wrong kind is ignored like one that is not JSON.
    if (m_services.log) {
      m_services.log->failure("Trevix Rivu ignored a notification it could not read",
                              std::current_exception());
    }
  }
}

QCoro::Task<std::optional<bool>> MacDesktopNotificationService::readEnabled() {
  const std::shared_ptr<PreferencesStore> preferences = m_services.preferences;
  // The local pointer keeps the store alive through the wait; no member is used afterwards, so no
  // guard is needed.
  co_await preferences->load();
  co_return preferences->getBool(kPreferenceKey);
}

QCoro::Task<RivuNotificationRegistrationStatus>
MacDesktopNotificationService::registerNotifications() {
  const auto guard = weakGuard(this);
  const std::int64_t operation = ++m_operation;
  const std::shared_ptr<PreferencesStore> preferences = m_services.preferences;
  const std::shared_ptr<LocalNotificationsPlugin> plugin = m_services.plugin;
  co_await preferences->load();
  auto self = guard.lock();
  // Overtaken before anything was stored: the newer call decides the preference, and this one must
  // not write over it.
  if (!self || self->m_operation != operation)
    co_return macNotificationStatus(MacNotificationState::disabled);
  self.reset();
  // Stored before permission is asked, and left true when the answer is a denial or a failure: the
  // choice and the system's permission are separate.
  co_await preferences->setBool(std::string(kPreferenceKey), true);
  self = guard.lock();
  if (!self) co_return macNotificationStatus(MacNotificationState::disabled);
  // A QCoro task starts at once, so its first part runs while self holds the service. After
  // self.reset() it relies on its own guard.
  QCoro::Task<bool> initializing = self->ensureInitialized();
  self.reset();
  if (!co_await std::move(initializing)) {
    co_return macNotificationStatus(MacNotificationState::unavailable, kMacRequestFailed);
  }
  const std::optional<bool> granted = co_await plugin->requestPermissions();
  self = guard.lock();
  if (!self) co_return macNotificationStatus(MacNotificationState::disabled);
  if (!granted) {
    self->m_authorized = false;
    co_return macNotificationStatus(MacNotificationState::unavailable, kMacRequestFailed);
  }
  // Example: this call is operation 1 and disable() makes it 2 while permission is being
  // requested. disable() has cleared m_authorized, so the result is disabled and the late grant is
  // not recorded.
  if (self->m_operation != operation) {
    co_return macNotificationStatus(self->m_authorized ? MacNotificationState::registered
                                                       : MacNotificationState::disabled);
  }
  self->m_authorized = *granted;
  co_return *granted ? macNotificationStatus(MacNotificationState::registered, kMacAllowed)
                     : macNotificationStatus(MacNotificationState::denied, kMacBlocked);
}

QCoro::Task<RivuNotificationRegistrationStatus> MacDesktopNotificationService::disable() {
  const auto guard = weakGuard(this);
  const std::int64_t operation = ++m_operation;
  // Cleared before the first wait, so an overtaken call that reads it reports disabled.
  m_authorized = false;
  const std::shared_ptr<PreferencesStore> preferences = m_services.preferences;
  co_await preferences->load();
  auto self = guard.lock();
  // If registerNotifications() began during the load, its true must stand and no false is written.
  if (self && self->m_operation == operation) {
    self.reset();
    co_await preferences->setBool(std::string(kPreferenceKey), false);
  }
  co_return macNotificationStatus(MacNotificationState::disabled);
}

QCoro::Task<RivuNotificationRegistrationStatus>
MacDesktopNotificationService::checkRegistrationStatus() {
  const auto guard = weakGuard(this);
  // Read without raising it: a check overtakes no other call but notices when it is overtaken
  // itself.
  const std::int64_t operation = m_operation;
  const std::shared_ptr<PreferencesStore> preferences = m_services.preferences;
  const std::shared_ptr<LocalNotificationsPlugin> plugin = m_services.plugin;
  co_await preferences->load();
  auto self = guard.lock();
  if (!self) co_return macNotificationStatus(MacNotificationState::disabled);
  if (preferences->getBool(kPreferenceKey) == false) {
    // Turned off here: the system is not asked, and the plug-in stays uninitialized.
    self->m_authorized = false;
    co_return macNotificationStatus(MacNotificationState::disabled);
  }
  QCoro::Task<bool> initializing = self->ensureInitialized();
  self.reset();
  if (!co_await std::move(initializing)) {
    co_return macNotificationStatus(MacNotificationState::unavailable, kMacReadFailed);
  }
  const std::optional<LocalNotificationsPlugin::Permissions> permissions =
      co_await plugin->checkPermissions();
  if (!permissions)
    co_return macNotificationStatus(MacNotificationState::unavailable, kMacReadFailed);
  self = guard.lock();
  if (!self) co_return macNotificationStatus(MacNotificationState::disabled);
  if (self->m_operation != operation) {
    co_return macNotificationStatus(self->m_authorized ? MacNotificationState::registered
                                                       : MacNotificationState::disabled);
  }
  // Provisional permission counts as allowed: enabled false with provisional true gives
  // registered.
  self->m_authorized = permissions->enabled || permissions->provisional;
  if (!self->m_authorized)
    co_return macNotificationStatus(MacNotificationState::denied, kMacBlocked);
  self.reset();
  co_await preferences->setBool(std::string(kPreferenceKey), true);
  co_return macNotificationStatus(MacNotificationState::registered, kMacAllowed);
}

QCoro::Task<void> MacDesktopNotificationService::openSettings() {
  std::function<QCoro::Task<void>(std::string)> open = m_services.openUrl;
  // The copy lives in this coroutine's frame, so the callable survives if the service goes away
  // during the call. An empty function does nothing.
  if (open) co_await open(std::string(kSettingsUrl));
}

void MacDesktopNotificationService::dispose() {
  // A second call does nothing. Pending operations go on, as m_operation is untouched.
  if (!m_routes.isClosed()) m_routes.close();
}

}  // namespace trevix
