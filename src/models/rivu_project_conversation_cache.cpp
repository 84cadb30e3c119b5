/*
 * Converts a cache entry between its map form and a struct, leaving the project and conversation
 * inside it to their own decoders and encoders.
 */
#include "models/rivu_project_conversation_cache.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

std::optional<RivuProjectConversationCache> RivuProjectConversationCache::fromMap(
    const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  const Value& project = r.value("project");
  // Without a project map there is no entry at all, whereas a conversation that is not a map only
  // leaves that pointer null. A project that is a map still goes through its own decoder, whose
  // failures are not caught here.
  if (!project.is_object()) return std::nullopt;
  const Value& conversation = r.value("conversation");
  return RivuProjectConversationCache{
      .project = RivuProject::fromMap(project, path.child("project")),
      .conversation = conversation.is_object()
                          ? std::make_shared<const RivuConversation>(RivuConversation::fromMap(
                                conversation, std::nullopt, path.child("conversation")))
                          : nullptr,
      .lastUserMessageAtIso8601 = r.optionalTime("lastUserMessageAtIso8601"),
      .cachedAtIso8601 = r.time("cachedAtIso8601"),
  };
}

Value RivuProjectConversationCache::toMap() const {
  return FieldWriter(5)
      .integer("schemaVersion", kSchemaVersion)
      .value("project", project.toMap())
      .nested("conversation", conversation)
      .optionalText("lastUserMessageAtIso8601", lastUserMessageAtIso8601)
      .text("cachedAtIso8601", cachedAtIso8601)
      .take();
}

}  // namespace trevix
