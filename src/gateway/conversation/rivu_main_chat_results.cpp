/*
 * Turns the backend's answers about a Main Chat generation into typed results. Each fromMap puts a
 * FieldReader over the answer, reads some fields only to drop them, and builds the result from the
 * ones it keeps. The two completions also decode the next generation the answer carries, and they
 * do so before reading any other field.
 */
#include "gateway/conversation/rivu_main_chat_results.h"

#include "base/field_reader.h"
#include "gateway/conversation/rivu_main_chat_lane_lease.h"

#include <utility>

namespace trevix {

namespace {

// The values read are dropped, so this matters only for how the reader treats a bad field. A
// FieldKeys with two names is one entry and one read.
void checkTexts(const FieldReader& r, std::initializer_list<FieldKeys> keys) {
  for (const FieldKeys& key : keys) r.optionalText(key);
}

}  // namespace

RivuMainChatMergeIntegrationResult RivuMainChatMergeIntegrationResult::fromMap(
    const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  checkTexts(r, {"organizationId", "projectId", "laneId",
                 FieldKeys{"integratedAtIso8601", "updatedAtIso8601"}});
  r.tolerantEnum<RivuMainChatChangeStatus>("status");
  r.optionalFlag("idempotent");
  return RivuMainChatMergeIntegrationResult{
      .generationId = r.text("generationId"),
      .scopeRevision = r.number("scopeRevision"),
      .mergeRecordId = r.text("mergeRecordId"),
      .integratedRevision = r.text("integratedRevision"),
      .mainLaneRevision = r.text("mainLaneRevision"),
  };
}

RivuMainChatMergeCompletion RivuMainChatMergeCompletion::fromMap(const Value& map,
                                                                 const ValuePath& path) {
  const FieldReader r(map, path);
  // Decoded first, so an answer that lacks its next generation and other fields as well fails with
  // this message.
  RivuMainChatGeneration next =
      decodeMainChatNextGeneration(map, "Main Chat completion is missing its next generation.");
  checkTexts(r, {"organizationId", "projectId", "laneId", "generationId", "mergeRecordId",
                 "integratedRevision", "agentMessageId",
                 FieldKeys{"completedAtIso8601", "updatedAtIso8601"}});
  r.optionalNumber("scopeRevision");
  r.tolerantEnum<RivuMainChatChangeStatus>("status");
  r.optionalFlag("idempotent");
  std::optional<std::string> nextId = r.optionalText("nextGenerationId");
  // Members are initialised in the order written, so next.id is read before next is moved from;
  // nextGeneration has to stay after nextGenerationId. Without a "nextGenerationId", a next
  // generation with the id "g2" gives "g2". When both are there the explicit id wins, and the two
  // are not compared.
  return RivuMainChatMergeCompletion{
      .mainLaneRevision = r.text("mainLaneRevision"),
      .nextGenerationId = nextId ? std::move(*nextId) : next.id,
      .nextGeneration = std::move(next),
  };
}

RivuMainChatLocalIntegrationRollback RivuMainChatLocalIntegrationRollback::fromMap(
    const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  checkTexts(r, {"organizationId", "projectId", "laneId", "generationId",
                 "localIntegrationAuthorizationId", "restoredDefaultBranchRevision", "resolution",
                 "rolledBackAtIso8601"});
  r.optionalNumber("scopeRevision");
  r.tolerantEnum<RivuMainChatChangeStatus>("status");
  r.optionalFlag("idempotent");
  return RivuMainChatLocalIntegrationRollback{};
}

RivuMainChatDiscardCompletion RivuMainChatDiscardCompletion::fromMap(const Value& map,
                                                                     const ValuePath& path) {
  const FieldReader r(map, path);
  // Only the id of this generation is used, as the fallback below; the result does not keep the
  // generation itself.
  RivuMainChatGeneration next = decodeMainChatNextGeneration(
      map, "Main Chat discard completion is missing its next generation.");
  checkTexts(r, {"organizationId", "projectId", "laneId", "agentMessageId", "completedAtIso8601"});
  r.optionalFlag("idempotent");
  std::optional<std::string> nextId = r.optionalText("nextGenerationId");
  return RivuMainChatDiscardCompletion{
      .generationId = r.text("generationId"),
      .scopeRevision = r.number("scopeRevision"),
      .discardAuthorizationId = r.text("discardAuthorizationId"),
      .discardRecordId = r.text("discardRecordId"),
      .mainLaneRevision = r.text("mainLaneRevision"),
      .nextGenerationId = nextId ? std::move(*nextId) : next.id,
      .status = r.tolerantEnum<RivuMainChatChangeStatus>("status"),
  };
}

}  // namespace trevix
