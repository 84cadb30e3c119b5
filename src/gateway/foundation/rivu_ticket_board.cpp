/*
 * Converts stored board data into the values the app works with. A document first loses its
 * timestamps, RivuBoardCard::fromMap then decodes the ticket, its order key and any terminal
 * outcome, and RivuTicketBoardEntry::fromCard reshapes the card for display. Board events take a
 * separate, stricter path in which each field is required. Order keys tie the parts together: they
 * begin with the section's index and a "#", which sectionStart writes and sectionForOrder reads
 * back.
 */
#include "gateway/foundation/rivu_ticket_board.h"

#include "backend/api/backend_value_conversion.h"
#include "base/field_reader.h"
#include "base/text.h"

#include <cmath>
#include <utility>

namespace trevix {

// The index is the enumerator's place in its declaration and becomes part of the order keys, so
// reordering the enum would move existing cards to other sections. A value outside the six gives
// -1.
int RivuSurfaceProjectionValues::sectionIndex(RivuTicketBoardSection section) {
  const int index = static_cast<int>(section);
  return index >= 0 && index < 6 ? index : -1;
}

std::string RivuSurfaceProjectionValues::sectionStart(RivuTicketBoardSection section) {
  return std::to_string(sectionIndex(section)) + "#";
}

// Reads "3#abc" as index 3, planned. A key without "#", with nothing before it, or with a sign or
// letter in the prefix gives nothing.
std::optional<RivuTicketBoardSection> RivuSurfaceProjectionValues::sectionForOrder(
    std::string_view boardOrder) {
  const std::size_t hash = boardOrder.find('#');
  if (hash == std::string_view::npos || hash == 0) return std::nullopt;
  int index = 0;
  for (const char c : boardOrder.substr(0, hash)) {
    // Checking the index before it is multiplied keeps it at 59 or less, so a long run of digits
    // cannot overflow.
    if (c < '0' || c > '9' || index > 5) return std::nullopt;
    index = index * 10 + (c - '0');
  }
  // The loop tests only the value before each digit, so the last digit needs its own check: "12#"
  // leaves the loop with 12 and is refused here.
  if (index > 5) return std::nullopt;
  return static_cast<RivuTicketBoardSection>(index);
}

Value RivuSurfaceProjectionValues::withoutTimestamps(const DocumentData& data) {
  Value map = Value::object();
  for (const auto& [key, value] : data) {
    if (value.kind() == BackendValue::Kind::Timestamp) continue;
    // Recursion follows maps only; any other kind, lists included, is handed to toValue whole.
    map[key] =
        value.kind() == BackendValue::Kind::Map ? withoutTimestamps(value.asMap()) : toValue(value);
  }
  return map;
}

RivuBoardCard RivuBoardCard::fromMap(const std::string& ticketId, const Value& map,
                                     const std::string& organizationId,
                                     const std::string& projectId) {
  const FieldReader r(map, ValuePath("boardCard"));
  // The section and the projection version are not kept; both are read so that a value of the
  // wrong kind fails the decode.
  r.text("section");
  projectionVersionIn(map);
  const std::shared_ptr<const Value> usage = r.optionalMap("usageSummary");
  const std::shared_ptr<const Value> terminal = r.optionalMap("terminal");
  // Must come before the terminal record, which copies the ticket's id and title and falls back on
  // its times. The ticket is moved into the card only after that.
  RivuFoundationTicket ticket =
      RivuFoundationTicket::fromMap(ticketId, map, organizationId, projectId);
  std::optional<RivuReviewItem> record;
  if (terminal) record = terminalRecordFrom(*terminal, projectId, ticket);
  return RivuBoardCard{
      .ticket = std::move(ticket),
      .boardOrder = r.text("boardOrder"),
      .boardSequence = r.number("boardSequence"),
      .terminal = std::move(record),
      .usageSummary = usage ? std::optional(RivuUsageSummary::fromMap(*usage)) : std::nullopt,
  };
}

RivuReviewItem RivuBoardCard::terminalRecordFrom(const Value& terminal,
                                                 const std::string& projectId,
                                                 const RivuFoundationTicket& ticket) {
  const FieldReader r(terminal, ValuePath("boardCard.terminal"));
  // A missing flag counts as not succeeded, so the record below gets confidence 0, the decision
  // needsHuman and, unless one is stored, the archive status "error".
  const bool succeeded = r.optionalFlag("succeeded").value_or(false);
  std::vector<std::string> bullets;
  // Bullets are read leniently: a value that is no list is ignored, and entries that are not text
  // are left out while the rest keep their order.
  if (const auto list = terminal.find("changeBullets");
      list != terminal.end() && list->is_array()) {
    for (const Value& item : *list) {
      if (item.is_string()) bullets.push_back(item.get<std::string>());
    }
  }
  std::shared_ptr<const RivuUsageSummary> usage;
  // A full usage map wins. Without one, a numeric duration still yields a summary with zero tokens
  // and turns, so the working time is not lost; with neither, usage stays null.
  if (const auto summary = terminal.find("usageSummary");
      summary != terminal.end() && summary->is_object()) {
    usage = std::make_shared<const RivuUsageSummary>(
        RivuUsageSummary::fromMap(*summary, ValuePath("boardCard.terminal.usageSummary")));
  } else if (const auto duration = terminal.find("workingDurationMillis");
             duration != terminal.end() && duration->is_number()) {
    usage = std::make_shared<const RivuUsageSummary>(RivuUsageSummary{
        .totalTokens = 0,
        .workingDurationMillis = static_cast<std::int64_t>(duration->get<double>()),
        .turnCount = 0});
  }
  RivuReviewItem item;
  // The fallback id is built from the ticket id alone, so decoding the same card again gives the
  // same id: ticket "t7" becomes "foundation-ticket-terminal-t7".
  item.id = r.optionalText("id").value_or("foundation-ticket-terminal-" + ticket.ticket.id);
  item.ticketId = ticket.ticket.id;
  item.title = ticket.ticket.title;
  item.summary = r.optionalText("summary").value_or("");
  item.confidence = succeeded ? 100 : 0;
  item.changeBullets = std::move(bullets);
  item.reviewNotes = r.optionalText("reviewNotes").value_or("");
  item.decision = succeeded ? RivuReviewDecision::approve : RivuReviewDecision::needsHuman;
  item.prUrl = r.optionalText("prUrl");
  item.mergeCommit = r.optionalText("mergeCommit");
  item.publicationOutcome = r.optionalText("publicationOutcome");
  item.agentBackend = r.optionalText("agentBackend");
  item.providerThreadId = r.optionalText("providerThreadId");
  item.deliveryJobId = r.optionalText("deliveryJobId");
  item.deliveryQueuedAtIso8601 = r.optionalText("deliveryQueuedAtIso8601");
  item.failureCode = r.optionalText("failureRivu");
  item.createdAtIso8601 =
      r.optionalText("createdAtIso8601").value_or(ticket.ticket.createdAtIso8601);
  item.acceptedAtIso8601 =
      r.optionalText("acceptedAtIso8601").value_or(ticket.ticket.updatedAtIso8601);
  item.projectId = projectId;
  item.archiveStatus = r.optionalText("archiveStatus").value_or(succeeded ? "complete" : "error");
  item.usageSummary = std::move(usage);
  item.immutable = true;
  item.screenshotStatus = RivuScreenshotStatus::notApplicable;
  return item;
}

// A card without a projection map has version 0, which callers cannot tell from a stored 0.
std::int64_t RivuBoardCard::projectionVersionIn(const Value& map) {
  const auto projection = map.find("projection");
  if (projection == map.end() || !projection->is_object()) return 0;
  return FieldReader(*projection, ValuePath("boardCard.projection")).number("version");
}

RivuTicket RivuTicketBoardEntry::workspaceTicketFor(const RivuBoardCard& card) {
  RivuTicket ticket = card.ticket.ticket;
  ticket.status = ticketStatusForLifecycle(card.ticket.lifecycle);
  // Halves round away from zero, so rank 2.5 becomes position 3. Cards with close ranks can share
  // a position; boardOrder is carried over unrounded.
  ticket.position = static_cast<std::int64_t>(std::round(card.ticket.rank));
  // Assigned only when present, so an empty value on the card does not erase a completion time the
  // inner ticket already has.
  if (card.ticket.completedAtIso8601) ticket.completedAtIso8601 = card.ticket.completedAtIso8601;
  return ticket;
}

RivuTicketBoardEntry RivuTicketBoardEntry::fromCard(const RivuBoardCard& card) {
  return RivuTicketBoardEntry{
      .ticket = workspaceTicketFor(card),
      .boardOrder = card.boardOrder,
      .boardSequence = card.boardSequence,
      .reviewItem = card.terminal,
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
            // Anything but a real boolean throws. Falling back to false would make a damaged
            // removal event look like a change to a card still on the board.
            const Value& removed = r.value("removed");
            if (!removed.is_boolean()) throw RecordDecodeError("truth value", r.pathOf("removed"));
            return removed.get<bool>();
          }(),
      .boardOrder = r.requiredText("boardOrder"),
  };
}

}  // namespace trevix
