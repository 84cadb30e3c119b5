/*
 * Converts conversation messages between their stored map and RivuMessage. fromMap reads the
 * author first, because readableLegacyAgentBody needs it to decide whether a body holding a JSON
 * reply is replaced by the text inside it. toMap writes the fields back under the same keys, so a
 * legacy body that is decoded and saved again is stored as plain text from then on. The two lists
 * of keys have to be changed together.
 */
#include "models/rivu_message.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix {

// Supplies "message" as the root of the path for a message decoded on its own; the other overload
// takes the path from its caller.
RivuMessage RivuMessage::fromMap(const Value& map) {
  return fromMap(map, ValuePath("message"));
}

RivuMessage RivuMessage::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The fallback is system and not user, so a body that comes without an author still goes through
  // the legacy conversion below.
  const auto author = r.enumByName("author", RivuMessageAuthor::system);
  // Designated initializers must follow the order in which the struct declares its fields, so a
  // new field goes to the same place in both. The key of failureCode is "failureRivu", here and in
  // toMap; changing it on one side alone would lose the code on the next round trip.
  return RivuMessage{
      .id = r.text("id"),
      .conversationId = r.text("conversationId"),
      .author = author,
      .body = readableLegacyAgentBody(r.text("body"), author),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .jobId = r.optionalText("jobId"),
      .codexThreadId = r.optionalText("codexThreadId"),
      .codexTurnId = r.optionalText("codexTurnId"),
      .codexItemId = r.optionalText("codexItemId"),
      .inReplyToMessageId = r.optionalText("inReplyToMessageId"),
      .conversationSequence = r.optionalNumber("conversationSequence"),
      .assistantSequence = r.optionalNumber("assistantSequence"),
      .assistantMessageId = r.optionalText("assistantMessageId"),
      .dispatchState = r.optionalText("dispatchState"),
      .dispatchRevision = r.optionalText("dispatchRevision"),
      .failureMessage = r.optionalText("failureMessage"),
      .failureCode = r.optionalText("failureRivu"),
      .actionReceipts = r.optionalMap("actionReceipts"),
      .agentOutputKind = r.optionalText("agentOutputKind"),
      .sequence = r.integer("sequence"),
      .conversationGeneration = r.optionalInteger("conversationGeneration"),
      .notificationKind = r.optionalText("notificationKind"),
      .lifecycleKind = r.optionalText("lifecycleKind"),
      .attachments = r.tolerantRecordList<RivuAttachment>("attachments"),
      .isStreaming = r.flag("isStreaming"),
      .deliveryState = r.enumByName("deliveryState", RivuMessageDeliveryState::sent),
      .deliveredAtIso8601 = r.optionalTime("deliveredAtIso8601"),
      .readAtIso8601 = r.optionalTime("readAtIso8601"),
      .intent = r.enumByName("intent", RivuMessageIntent::conversation),
      .targetTicketId = r.optionalText("targetTicketId"),
      .sketchContext = r.nested<RivuSketchContext>("sketchContext"),
      .sketchFeedbackStatus = r.optionalEnum<RivuSketchFeedbackStatus>("sketchFeedbackStatus"),
      .sketchRequestMessageId = r.optionalText("sketchRequestMessageId"),
      .agentBackend = r.optionalText("agentBackend"),
      .agentModel = r.optionalText("agentModel"),
      .agentReasoningEffort = r.optionalText("agentReasoningEffort"),
      .senderId = r.optionalText("senderId"),
      .senderDisplayName = r.optionalText("senderDisplayName"),
      .projectId = r.optionalText("projectId"),
  };
}

Value RivuMessage::toMap() const {
  // A field that is read in fromMap but left out here would vanish the first time a decoded
  // message is saved again.
  return FieldWriter(40)
      .text("id", id)
      .text("conversationId", conversationId)
      .enumName("author", author)
      .text("body", body)
      .text("createdAtIso8601", createdAtIso8601)
      .optionalText("jobId", jobId)
      .optionalText("codexThreadId", codexThreadId)
      .optionalText("codexTurnId", codexTurnId)
      .optionalText("codexItemId", codexItemId)
      .optionalText("inReplyToMessageId", inReplyToMessageId)
      .optionalInteger("conversationSequence", conversationSequence)
      .optionalInteger("assistantSequence", assistantSequence)
      .optionalText("assistantMessageId", assistantMessageId)
      .optionalText("dispatchState", dispatchState)
      .optionalText("dispatchRevision", dispatchRevision)
      .optionalText("failureMessage", failureMessage)
      .optionalText("failureRivu", failureCode)
      .mapIfPresent("actionReceipts", actionReceipts)
      .textIfPresent("agentOutputKind", agentOutputKind)
      .integer("sequence", sequence)
      .optionalInteger("conversationGeneration", conversationGeneration)
      .optionalText("notificationKind", notificationKind)
      .textIfPresent("lifecycleKind", lifecycleKind)
      .recordList("attachments", attachments)
      .flag("isStreaming", isStreaming)
      .enumName("deliveryState", deliveryState)
      .optionalText("deliveredAtIso8601", deliveredAtIso8601)
      .optionalText("readAtIso8601", readAtIso8601)
      .enumName("intent", intent)
      .optionalText("targetTicketId", targetTicketId)
      .nestedIfPresent("sketchContext", sketchContext)
      .enumNameIfPresent("sketchFeedbackStatus", sketchFeedbackStatus)
      .textIfPresent("sketchRequestMessageId", sketchRequestMessageId)
      .textIfPresent("agentBackend", agentBackend)
      .textIfPresent("agentModel", agentModel)
      .textIfPresent("agentReasoningEffort", agentReasoningEffort)
      .textIfPresent("senderId", senderId)
      .textIfPresent("senderDisplayName", senderDisplayName)
      .textIfPresent("projectId", projectId)
      .take();
}

RivuMessage RivuMessage::copyWith(RivuMessageDeliveryState newDeliveryState,
                                  std::optional<std::vector<RivuAttachment>> newAttachments) const {
  RivuMessage copy = *this;
  copy.deliveryState = newDeliveryState;
  if (newAttachments) copy.attachments = std::move(*newAttachments);
  return copy;
}

std::string RivuMessage::readableLegacyAgentBody(const std::string& body,
                                                 RivuMessageAuthor author) {
  // What a user wrote stays as written, even when it happens to be a JSON object with a "reply"
  // entry.
  if (author == RivuMessageAuthor::user) return body;
  const std::string trimmed = text::trim(body);
  // Plain prose ends here without the cost of a parse. The trimmed copy serves only this test, so
  // the body returned keeps its surrounding blanks.
  if (trimmed.empty() || trimmed.front() != '{') return body;
  const std::optional<Value> parsed = tryParseJson(body);
  // Text that merely starts with a brace, such as "{draft} notes", does not parse and is returned
  // unchanged.
  if (!parsed || !parsed->is_object()) return body;
  // The order of the keys is their priority, whatever their order in the object. For a worker's
  // body {"summary": " Done ", "reply": " "} the blank reply is passed over and the result is
  // "Done".
  for (const char* key : {"reply", "summary", "message", "blocker", "feedback", "workerBrief"}) {
    const auto it = parsed->find(key);
    // An entry of another type, such as a nested object under "message", is skipped so that a
    // later key can still supply the text.
    if (it == parsed->end() || !it->is_string()) continue;
    std::string candidate = text::trim(it->get<std::string>());
    if (!candidate.empty()) return candidate;
  }
  // With no usable text the JSON itself is kept, so the message never turns up empty because of
  // the conversion.
  return body;
}

}  // namespace trevix
