#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

enum class RivuNotificationPreference { always, perTicket };

template <>
struct EnumNames<RivuNotificationPreference> {
  static constexpr std::string_view type = "RivuNotificationPreference";
  static constexpr std::array<std::string_view, 2> names = {"always", "perTicket"};
};

// Where a notification leads: read from the notification's own flat map or from a payload.
struct RivuNotificationRoute {
  std::string projectId{};
  std::optional<std::string> ticketId{};
  std::string conversationId = "manager";  // "manager" is the project's Main Chat
  std::string messageId{};
  std::string route{};

  static RivuNotificationRoute fromMap(const Value& map,
                                       const ValuePath& path = ValuePath("notificationRoute"));

  // A desktop notification's payload: JSON text whose object is a route. Blank text, text that is
  // not JSON and JSON that is not an object give no route.
  static std::optional<RivuNotificationRoute> fromPayload(std::string_view payload);
};

// A project's latest notification, written as one flat map with its route.
struct RivuProjectNotification {
  std::string id{};
  std::string title{};
  std::string body{};
  std::string createdAtIso8601{};
  RivuNotificationRoute route;

  static RivuProjectNotification fromMap(const Value& map,
                                         const ValuePath& path = ValuePath("projectNotification"));
  Value toMap() const;
};

}  // namespace trevix
