/*
 * Converts the messages of a project conversation between their map form and a struct. Decoding
 * requires four identity texts and fails when one is blank; the other fields are optional or have
 * a fallback. Encoding mirrors it key by key, apart from a second accepted key for the provider
 * and an attachment list that is written only when it has entries.
 */
#include "models/rivu_project_conversation_message.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "models/record_format_error.h"

namespace trevix {

RivuProjectConversationMessage RivuProjectConversationMessage::fromMap(const Value& map,
                                                                       const ValuePath& path) {
  const FieldReader r(map, path);
  // The ids are stored trimmed, so " m1 " becomes "m1" in the struct and in what `toMap()` writes
  // later.
  std::string id = text::trim(r.text("id"));
  std::string organizationId = text::trim(r.text("organizationId"));
  std::string projectId = text::trim(r.text("projectId"));
  std::string conversationId = text::trim(r.text("conversationId"));
  // One blank id is enough to reject the message, and the error does not say which one it was. The
  // check runs before the strings are moved into the result.
  if (id.empty() || organizationId.empty() || projectId.empty() || conversationId.empty()) {
    throw RecordFormatError("Project message identity is missing.");
  }
  // The provider is accepted under "provider" or "requestedProvider", but `toMap()` writes only
  // "provider", so a message read from the second key comes back under the first. The failure code
  // is stored as "failureRivu", which must match the key in `toMap()`.
  return RivuProjectConversationMessage{
      .id = std::move(id),
      .organizationId = std::move(organizationId),
      .projectId = std::move(projectId),
      .conversationId = std::move(conversationId),
      .author = r.text("author", "system"),
      .body = r.text("body"),
      .createdByAccountId = r.optionalText("createdByAccountId"),
      .createdByDisplayName = r.optionalText("createdByDisplayName"),
      .createdByHostId = r.optionalText("createdByHostId"),
      .dispatchState = r.optionalText("dispatchState"),
      .inReplyToMessageId = r.optionalText("inReplyToMessageId"),
      .conversationSequence = r.optionalNumber("conversationSequence"),
      .assistantSequence = r.optionalNumber("assistantSequence"),
      .assistantMessageId = r.optionalText("assistantMessageId"),
      .jobId = r.optionalText("jobId"),
      .actionReceipts = r.optionalMap("actionReceipts"),
      .agentOutputKind = r.optionalText("agentOutputKind"),
      .notificationKind = r.optionalText("notificationKind"),
      .provider = r.optionalText({"provider", "requestedProvider"}),
      .model = r.optionalText("model"),
      .reasoningLevel = r.optionalText("reasoningLevel"),
      .handoffSummary = r.optionalText("handoffSummary"),
      .failureCode = r.optionalText("failureRivu"),
      .failureMessage = r.optionalText("failureMessage"),
      .conversationGeneration = r.optionalNumber("conversationGeneration"),
      .targetTicketId = r.optionalText("targetTicketId"),
      .targetSketchId = r.optionalText("targetSketchId"),
      .attachments = r.tolerantRecordList<RivuAttachment>("attachments"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
  };
}

Value RivuProjectConversationMessage::toMap() const {
  // The writer is a named variable because the attachments are added conditionally, which splits
  // the chain of calls in two.
  FieldWriter w(30);
  w.text("id", id)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("conversationId", conversationId)
      .text("author", author)
      .text("body", body)
      .optionalText("createdByAccountId", createdByAccountId)
      .optionalText("createdByDisplayName", createdByDisplayName)
      .optionalText("createdByHostId", createdByHostId)
      .optionalText("dispatchState", dispatchState)
      .optionalText("inReplyToMessageId", inReplyToMessageId)
      .optionalInteger("conversationSequence", conversationSequence)
      .optionalInteger("assistantSequence", assistantSequence)
      .optionalText("assistantMessageId", assistantMessageId)
      .textIfPresent("jobId", jobId)
      .mapIfPresent("actionReceipts", actionReceipts)
      .optionalText("agentOutputKind", agentOutputKind)
      .optionalText("notificationKind", notificationKind)
      .optionalText("provider", provider)
      .optionalText("model", model)
      .optionalText("reasoningLevel", reasoningLevel)
      .optionalText("handoffSummary", handoffSummary)
      .optionalText("failureRivu", failureCode)
      .optionalText("failureMessage", failureMessage)
      .optionalInteger("conversationGeneration", conversationGeneration)
      .optionalText("targetTicketId", targetTicketId)
      .optionalText("targetSketchId", targetSketchId);
  // With no attachments the key is left out, so a message decoded from an empty list is encoded
  // without one.
  if (!attachments.empty()) w.recordList("attachments", attachments);
  return w.text("createdAtIso8601", createdAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601)
      .take();
}

}  // namespace trevix
