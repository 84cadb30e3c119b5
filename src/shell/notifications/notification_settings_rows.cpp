/*
 * Pure mappings from a registration state to what the settings row displays and offers, with no
 * stored state. The possible actions for a state are worked out first, then reduced to the single
 * one the row carries, with open-settings taking precedence. The label is chosen from the state
 * alone.
 */
#include "shell/notifications/notification_settings_rows.h"

namespace trevix {

NotificationStatusRow notificationStatusRowOf(RivuNotificationRegistrationState state) {
  using S = RivuNotificationRegistrationState;
  using C = NotificationRowColour;
  // There is no default case, so a compiler that checks enum switches can point out a state added
  // later. The unsupported state leaves the switch and shares the final return with any value
  // outside the enum.
  switch (state) {
    case S::registering:
      return {"sync", SettingsString::notificationsEnabledOnDevice, C::secondaryText};
    case S::registered:
      return {"notifications_active", SettingsString::notificationsEnabledOnDevice, C::accent};
    case S::disabled:
      return {"notifications_off", SettingsString::notificationsDisabledOnDevice,
              C::secondaryText};
    case S::notDetermined:
      return {"notifications_none", SettingsString::notificationsPermissionNotRequested,
              C::secondaryText};
    case S::denied:
      return {"notifications_off", SettingsString::notificationsPermissionDenied, C::blocked};
    case S::tokenUnavailable:
      return {"vpn_key_off", SettingsString::notificationsTokenUnavailable, C::secondaryText};
    case S::unavailable:
      return {"notifications_paused", SettingsString::notificationsUnavailable, C::secondaryText};
    case S::unsupported:
      break;
  }
  return {"notifications_none", SettingsString::notificationsUnsupported, C::secondaryText};
}

bool notificationSectionShowsRow(RivuNotificationRegistrationState state) {
  using S = RivuNotificationRegistrationState;
  return state != S::registered && state != S::disabled && state != S::registering;
}

NotificationRowActions notificationRowActionsFor(RivuNotificationRegistrationState state,
                                                 bool supported) {
  using S = RivuNotificationRegistrationState;
  // A denied state with supported false yields neither action, so notificationRowActionOf then
  // answers none.
  return {.openSettings = supported && state == S::denied,
          .retry = state == S::tokenUnavailable || state == S::unavailable};
}

NotificationRowAction notificationRowActionOf(const NotificationRowActions& actions) {
  if (actions.openSettings) return NotificationRowAction::openSettings;
  return actions.retry ? NotificationRowAction::retry : NotificationRowAction::none;
}

SettingsString notificationRowActionLabel(RivuNotificationRegistrationState state) {
  // The retry text is also returned for states that offer no action, such as notDetermined, so the
  // chosen action decides whether a label applies.
  return state == RivuNotificationRegistrationState::denied
             ? SettingsString::openNotificationSettings
             : SettingsString::retryNotifications;
}

}  // namespace trevix
