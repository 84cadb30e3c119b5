#include "gateway/foundation/rivu_ticket_board.h"

#include "backend/api/backend_value_conversion.h"
#include "base/field_reader.h"
#include "base/text.h"

#include <cmath>
#include <utility>

namespace trevix {

int RivuSurfaceProjectionValues::sectionIndex(RivuTicketBoardSection section) {
  const int index = static_cast<int>(section);
  return index >= 0 && index < 6 ? index : -1;
}

std::string RivuSurfaceProjectionValues::sectionStart(RivuTicketBoardSection section) {
  return std::to_string(sectionIndex(section)) + "#";
}

std::optional<RivuTicketBoardSection> RivuSurfaceProjectionValues::sectionForOrder(
    std::string_view boardOrder) {
  const std::size_t hash = boardOrder.find('#');
  if (hash == std::string_view::npos || hash == 0) return std::nullopt;
  int index = 0;
  for (const char c : boardOrder.substr(0, hash)) {
    if (c < '0' || c > '9' || index > 5) return std::nullopt;
    index = index * 10 + (c - '0');
  }
  if (index > 5) return std::nullopt;
  return static_cast<RivuTicketBoardSection>(index);
}

std::optional<RivuTicketBoardSection> RivuSurfaceProjectionValues::sectionForName(
    std::string_view name) {
  return enumFromName<RivuTicketBoardSection>(name);
}

Value RivuSurfaceProjectionValues::withoutTimestamps(const DocumentData& data) {
  Value map = Value::object();
  for (const auto& [key, value] : data) {
    if (value.kind() == BackendValue::Kind::Timestamp) continue;
    map[key] =
        value.kind() == BackendValue::Kind::Map ? withoutTimestamps(value.asMap()) : toValue(value);
  }
  return map;
}

RivuBoardCard RivuBoardCard::fromMap(const std::string& ticketId, const Value& map,
                                     const std::string& organizationId,
                                     const std::string& projectId) {
  const FieldReader r(map, ValuePath("boardCard"));
  r.text("section");
  projectionVersionIn(map);
  const std::shared_ptr<const Value> usage = r.optionalMap("usageSummary");
  return RivuBoardCard{
      .ticket = RivuFoundationTicket::fromMap(ticketId, map, organizationId, projectId),
      .boardOrder = r.text("boardOrder"),
      .boardSequence = r.number("boardSequence"),
      .usageSummary = usage ? std::optional(RivuUsageSummary::fromMap(*usage)) : std::nullopt,
  };
}

std::int64_t RivuBoardCard::projectionVersionIn(const Value& map) {
  const auto projection = map.find("projection");
  if (projection == map.end() || !projection->is_object()) return 0;
  return FieldReader(*projection, ValuePath("boardCard.projection")).number("version");
}

RivuTicket RivuTicketBoardEntry::workspaceTicketFor(const RivuBoardCard& card) {
  RivuTicket ticket = card.ticket.ticket;
  ticket.status = ticketStatusForLifecycle(card.ticket.lifecycle);
  ticket.position = static_cast<std::int64_t>(std::round(card.ticket.rank));
  if (card.ticket.completedAtIso8601) ticket.completedAtIso8601 = card.ticket.completedAtIso8601;
  return ticket;
}

RivuTicketBoardEntry RivuTicketBoardEntry::fromCard(const RivuBoardCard& card) {
  return RivuTicketBoardEntry{
      .ticket = workspaceTicketFor(card),
      .boardOrder = card.boardOrder,
      .boardSequence = card.boardSequence,
      .currentRunId = card.ticket.currentRunId,
      .usageSummary = card.usageSummary,
  };
}

RivuTicketBoardEvent RivuTicketBoardEvent::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("boardEvent"));
  return RivuTicketBoardEvent{
      .sequence = r.requiredInteger("sequence"),
      .ticketId = r.requiredText("ticketId"),
      .removed =
          [&r] {
            const Value& removed = r.value("removed");
            if (!removed.is_boolean()) throw RecordDecodeError("truth value", r.pathOf("removed"));
            return removed.get<bool>();
          }(),
      .boardOrder = r.requiredText("boardOrder"),
  };
}

}  // namespace trevix
