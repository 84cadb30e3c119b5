/*
 * Converts notifications and their routes between flat maps and structs. A route can arrive inside
 * a notification's map or alone as JSON payload text, and both ways end in
 * RivuNotificationRoute::fromMap, so the field rules are the same for each.
 */
#include "models/rivu_project_notification.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix {

RivuNotificationRoute RivuNotificationRoute::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // These three results are dropped on purpose of the type: a route has no field for them, so they
  // pass through the reader and are not kept.
  r.optionalText("notificationTitle");
  r.optionalText("notificationBody");
  r.optionalText("notificationId");
  return RivuNotificationRoute{
      .projectId = r.text("projectId"),
      .ticketId = r.optionalText("ticketId"),
      .conversationId = r.text("conversationId", "manager"),
      .messageId = r.text("messageId"),
      .route = r.text("route"),
  };
}

std::optional<RivuNotificationRoute> RivuNotificationRoute::fromPayload(std::string_view payload) {
  if (text::isBlank(payload)) return std::nullopt;
  // The object test comes after parsing because valid JSON such as [1] or "x" parses well but has
  // no fields to read; it gives no route, just like malformed text.
  const auto parsed = tryParseJson(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return fromMap(*parsed, ValuePath("notificationPayload"));
}

// The route is read from the same map and path as the notification itself, not from a nested
// object, which matches the flat form that toMap writes.
RivuProjectNotification RivuProjectNotification::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuProjectNotification{
      .id = r.text("id"),
      .title = r.text("title"),
      .body = r.text("body"),
      .createdAtIso8601 = r.text("createdAtIso8601"),
      .route = RivuNotificationRoute::fromMap(map, path),
  };
}

Value RivuProjectNotification::toMap() const {
  return FieldWriter(9)
      .text("id", id)
      .text("title", title)
      .text("body", body)
      .text("createdAtIso8601", createdAtIso8601)
      .text("projectId", route.projectId)
      .text("conversationId", route.conversationId)
      .text("messageId", route.messageId)
      .optionalText("ticketId", route.ticketId)
      .text("route", route.route)
      .take();
}

}  // namespace trevix
