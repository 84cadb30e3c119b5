#pragma once

// The rules of the "Notifications" block of the global settings sheet: the status row for each
// registration state (icon, text, colour), when the row stands, which of the provider's actions
// the sheet passes for a state, and which one the row offers.

#include "gateway/workspace/rivu_notification_registration_status.h"
#include "shell/texts/user_texts.h"

#include <string>

namespace trevix {

enum class NotificationRowColour {
  secondaryText,
  accent,
  blocked,  // 0xFFE05B57
};

struct NotificationStatusRow {
  std::string icon;  // a Material rounded icon's name
  SettingsString text;
  NotificationRowColour colour;
};

NotificationStatusRow notificationStatusRowOf(RivuNotificationRegistrationState state);

// The row is hidden while registered, disabled or registering.
bool notificationSectionShowsRow(RivuNotificationRegistrationState state);

// What the sheet passes: open-settings only when supported and denied; retry only while the
// token or the service is unavailable.
struct NotificationRowActions {
  bool openSettings = false;
  bool retry = false;
};
NotificationRowActions notificationRowActionsFor(RivuNotificationRegistrationState state,
                                                 bool supported);

enum class NotificationRowAction { none, openSettings, retry };
// The open-settings action when given, else the retry action when given; the label is "Open
// Settings" for a denied state and "Try again" otherwise.
NotificationRowAction notificationRowActionOf(const NotificationRowActions& actions);
SettingsString notificationRowActionLabel(RivuNotificationRegistrationState state);

}  // namespace trevix
