/*
 * Turns a provider thread binding into a keyed value and back, so it can be stored and read again.
 * toMap and fromMap name the same eight keys and have to change together: a key renamed in one of
 * them alone would be lost or refused on the way back. Only provider and threadId must be present
 * when reading.
 */
#include "agents/host/conversation/foundation_conversation_thread_binding.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

Value FoundationConversationThreadBinding::toMap() const {
  return FieldWriter(8)
      .text("provider", provider)
      .text("threadId", threadId)
      .optionalText("repoPath", repoPath)
      .optionalText("lastInputMessageId", lastInputMessageId)
      .optionalInteger("contextVersion", contextVersion)
      .optionalInteger("contextSequence", contextSequence)
      .optionalInteger("conversationGeneration", conversationGeneration)
      .optionalTextList("nativeInputMessageIds", nativeInputMessageIds)
      .take();
}

FoundationConversationThreadBinding FoundationConversationThreadBinding::fromMap(
    const Value& map) {
  // A caller that decodes a binding inside a larger record passes its own path instead of this
  // default.
  return fromMap(map, ValuePath("threadBinding"));
}

FoundationConversationThreadBinding FoundationConversationThreadBinding::fromMap(
    const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return FoundationConversationThreadBinding{
      .provider = r.requiredText("provider"),
      .threadId = r.requiredText("threadId"),
      .repoPath = r.optionalText("repoPath"),
      .lastInputMessageId = r.optionalText("lastInputMessageId"),
      .contextVersion = r.optionalNumber("contextVersion"),
      .contextSequence = r.optionalNumber("contextSequence"),
      .conversationGeneration = r.optionalNumber("conversationGeneration"),
      .nativeInputMessageIds = r.optionalTextList("nativeInputMessageIds"),
  };
}

}  // namespace trevix
