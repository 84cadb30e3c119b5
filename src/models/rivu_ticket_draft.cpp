/*
 * Converts a ticket draft between a structured map and a record whose members are const. Reading
 * goes through one FieldReader that carries the map and its path; writing chains the fields
 * through a FieldWriter. The two directions are not exact inverses: an absent revision, preview
 * flag, merge policy or capability list is written as a default, and the excerpt and its author
 * are trimmed on the way out. The state gets its effective value only when resolvedState() is
 * asked, so the member itself stays as it was read.
 */
#include "models/rivu_ticket_draft.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix {

namespace {

// Blank text counts as absent: "  hi " gives "hi", while "   " gives no value. Only toMap()
// applies this; fromMap() does not.
std::optional<std::string> trimmedDraftText(const std::optional<std::string>& value) {
  if (!value || text::isBlank(*value)) return std::nullopt;
  return text::trim(*value);
}

}  // namespace

RivuTicketDraft RivuTicketDraft::fromMap(const Value& map) {
  return fromMap(map, ValuePath("ticketDraft"));
}

RivuTicketDraft RivuTicketDraft::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // Designated initializers must follow the declaration order of the members, and the reads run in
  // that order too. The members are const, so each value has to be supplied here.
  return RivuTicketDraft{
      .id = r.text("id"),
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .title = r.text("title"),
      .description = r.text("description"),
      .createdByAccountId = r.text("createdByAccountId"),
      .createdByDisplayName = r.optionalText("createdByDisplayName"),
      .sourceConversationId = r.optionalText("sourceConversationId"),
      .sourceMessageId = r.optionalText("sourceMessageId"),
      .revision = r.optionalNumber("revision"),
      .needsPreview = r.optionalFlag("needsPreview"),
      .agentBackend = r.optionalText("agentBackend"),
      .workTier = r.optionalText("workTier"),
      .reasoningLevel = r.optionalText("reasoningLevel"),
      .idempotencyKey = r.optionalText("idempotencyKey"),
      .mergePolicy = readMergePolicy(r, "mergePolicy"),
      .requestedHostCapabilities = r.optionalTextList("requestedHostCapabilities"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
      .requestImages = imageAttachments(r.tolerantRecordList<RivuAttachment>("requestImages")),
      .requestExcerpt = r.optionalText("requestExcerpt"),
      .requestExcerptAuthor = r.optionalText("requestExcerptAuthor"),
      .state = r.optionalText("state"),
      .approvalMode = r.optionalText("approvalMode"),
      .acceptedTicketId = r.optionalText("acceptedTicketId"),
  };
}

// A draft without a revision is written with 0, so the map no longer shows that it had none.
Value RivuTicketDraft::toMap() const {
  return FieldWriter(22)
      .text("id", id)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("title", title)
      .text("description", description)
      .text("createdByAccountId", createdByAccountId)
      .optionalText("createdByDisplayName", createdByDisplayName)
      .optionalText("sourceConversationId", sourceConversationId)
      .optionalText("sourceMessageId", sourceMessageId)
      .integer("revision", revision.value_or(0))
      .flag("needsPreview", needsPreview.value_or(false))
      .optionalText("agentBackend", agentBackend)
      .optionalText("workTier", workTier)
      .optionalText("reasoningLevel", reasoningLevel)
      .optionalText("idempotencyKey", idempotencyKey)
      .enumName("mergePolicy", mergePolicy.value_or(RivuMergePolicy::review))
      .textList("requestedHostCapabilities",
                requestedHostCapabilities.value_or(std::vector<std::string>{}))
      .text("createdAtIso8601", createdAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601)
      .recordList("requestImages", requestImages)
      .optionalText("requestExcerpt", trimmedDraftText(requestExcerpt))
      .optionalText("requestExcerptAuthor", trimmedDraftText(requestExcerptAuthor))
      .take();
}

// The case is kept: " draft " gives "draft" and is pending, while "Draft" is not, because
// isPending() compares exactly.
std::string RivuTicketDraft::resolvedState() const {
  if (!state || text::isBlank(*state)) return "draft";
  return text::trim(*state);
}

}  // namespace trevix
