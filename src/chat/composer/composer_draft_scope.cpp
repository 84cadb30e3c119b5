/*
 * Builds a scope so that a ticket id and a sketch id are never both set, and turns a scope into a
 * text key.
 */
#include "chat/composer/composer_draft_scope.h"

#include "base/value.h"

namespace trevix {

ComposerDraftScope ComposerDraftScope::of(std::string projectId,
                                          std::optional<std::string> sketchId, bool isSketch,
                                          std::optional<std::string> ticketId) {
  return ComposerDraftScope{.projectId = std::move(projectId),
                            .isSketch = isSketch,
                            .ticketId = isSketch ? std::nullopt : std::move(ticketId),
                            .sketchId = isSketch ? std::move(sketchId) : std::nullopt};
}

std::string ComposerDraftScope::persistenceKey() const {
  // JSON quoting keeps ids with commas or quotes unambiguous; project p1 without a sketch gives
  // ["p1",null].
  return Value::array({Value(projectId), sketchId ? Value(*sketchId) : Value()}).dump();
}

}  // namespace trevix
