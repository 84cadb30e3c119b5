/*
 * Decodes a route answer in two passes over one map: the first runs the nested records' decoders
 * and drops their results, the second reads the two fields that are kept. An exception from either
 * pass leaves fromMap, so a malformed part the result never shows still fails the whole route. A
 * record may sit under its own key or lie flat in the answer, and the disposition text selects
 * some of the checks.
 */
#include "gateway/conversation/rivu_project_conversation_turn_route.h"

#include "base/field_reader.h"
#include "gateway/conversation/rivu_main_chat_lane_lease.h"
#include "gateway/core/rivu_ticket_merge_authorization.h"
#include "gateway/core/rivu_ticket_merge_batch_authorization.h"
#include "gateway/core/rivu_ticket_steering_transition.h"
#include "models/rivu_main_chat_change_status.h"
#include "models/rivu_main_chat_generation.h"
#include "models/rivu_main_chat_lane.h"
#include "models/rivu_merge_policy.h"

namespace trevix {

namespace {

// The nested records and typed keys an answer may carry: checked, not kept.
void checkRouteAnswer(const Value& map, const FieldReader& r) {
  if (const Value& lane = r.value("lane"); lane.is_object()) {
    RivuMainChatLane::fromMap(lane, r.pathOf("lane"));
  }
  // A nested generation takes precedence; the flat form is decoded only when "generation" holds no
  // object and generationId is a string.
  if (const Value& generation = r.value("generation"); generation.is_object()) {
    RivuMainChatGeneration::fromMap(generation, r.pathOf("generation"));
  } else if (r.value("generationId").is_string()) {
    RivuMainChatGeneration::fromMap(map, r.path());
  }
  // A missing or non-string disposition becomes empty text here, which matches none of the
  // comparisons below.
  const std::string disposition = r.value("disposition").is_string()
                                      ? r.value("disposition").get<std::string>()
                                      : std::string();
  if (const Value& transition = r.value("ticketTransition"); transition.is_object()) {
    RivuTicketSteeringTransition::fromMap(transition);
  } else if (disposition == "ticketSteering") {
    RivuTicketSteeringTransition::fromMap(map);
  }
  if (disposition == "ticketMerge") RivuTicketMergeAuthorization::fromMap(map);
  if (disposition == "ticketMergeAll") RivuTicketMergeBatchAuthorization::fromMap(map);
  if (const Value& authorization = r.value("authorizationId"); authorization.is_string()) {
    // The decoder gets a copy whose "id" is the authorizationId, leaving the answer itself
    // unchanged for the later checks.
    Value copy = map;
    copy["id"] = authorization;
    copy["authorizedAtIso8601"] = r.value("authorizedAtIso8601");
    RivuMainChatMergeAuthorization::fromMap(copy, r.path());
  }
  if (r.value("discardAuthorizationId").is_string()) {
    RivuMainChatDiscardAuthorization::fromMap(map, r.path());
  }
  for (const char* key : {"ticketId", "laneId", "generationId", "mergeAuthorizationState", "branch",
                          "baseRevision"}) {
    r.optionalText(key);
  }
  r.optionalText({"routedAtIso8601", "updatedAtIso8601"});
  for (const char* key : {"createdTicket", "mutated", "idempotent"}) r.optionalFlag(key);
  for (const char* key : {"generationNumber", "scopeRevision"}) r.optionalNumber(key);
  r.optionalTextList("sourceMessageIds");
  // Absent keys skip the enum read, so an answer may omit both.
  if (r.has("mergePolicy")) r.tolerantEnum<RivuMergePolicy>("mergePolicy");
  if (r.has("status")) r.tolerantEnum<RivuMainChatChangeStatus>("status");
}

}  // namespace

RivuProjectConversationTurnRoute RivuProjectConversationTurnRoute::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("route"));
  checkRouteAnswer(map, r);
  // With disposition "ticketMerge" and ticketId "t1", the merge authorization has already decoded
  // by now, yet only those two values are returned.
  return RivuProjectConversationTurnRoute{
      .disposition =
          r.enumByName("disposition", RivuProjectConversationTurnDisposition::conversationOnly),
      .ticketId = r.optionalText("ticketId"),
  };
}

}  // namespace trevix
