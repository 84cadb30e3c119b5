/*
 * Decodes the backend's answers about a Main Chat lane lease into records, and applies a renewal's
 * changes to a lease. The decoders also read fields they do not keep, so that a value of the wrong
 * kind in one of them fails the record instead of passing unnoticed. A discard preparation takes
 * its following generation from the shared next-generation decoder, which puts the outer answer's
 * organization, project and lane on the nested map first. Lease changes are applied to a copy, so
 * the lease a caller holds stays as it was.
 */
#include "gateway/conversation/rivu_main_chat_lane_lease.h"

#include "base/field_reader.h"
#include "models/record_format_error.h"

#include <utility>

namespace trevix {

namespace {

// The kinds of keys a record checks without keeping them; a value of another kind fails.
void checkTexts(const FieldReader& r, std::initializer_list<const char*> keys) {
  for (const char* key : keys) r.optionalText(key);
}

}  // namespace

RivuMainChatLocalIntegrationAuthorization RivuMainChatLocalIntegrationAuthorization::fromMap(
    const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  checkTexts(r, {"organizationId", "projectId", "repositoryId", "defaultBranch", "laneId",
                 "generationId", "recoveryScope"});
  r.optionalText({"status", "state"});
  r.optionalNumber("scopeRevision");
  r.optionalTextList("authorizedSourceMessageIds");
  r.optionalFlag("idempotent");
  return RivuMainChatLocalIntegrationAuthorization{
      .authorizationId = r.text({"authorizationId", "id"}),
      .candidateReadyId = r.text("candidateReadyId"),
      .checkpointId = r.text("checkpointId"),
      .candidateRevision = r.text("candidateRevision"),
      .candidateBaseRevision = r.text("candidateBaseRevision"),
      .currentDefaultBranchRevision = r.text("currentDefaultBranchRevision"),
      .commitMessage = r.text("commitMessage"),
      .commitTimestampIso8601 = r.text("commitTimestampIso8601"),
  };
}

RivuMainChatDiscardAuthorization RivuMainChatDiscardAuthorization::fromMap(const Value& map,
                                                                           const ValuePath& path) {
  const FieldReader r(map, path);
  checkTexts(r, {"organizationId", "projectId", "laneId", "generationId", "mainLaneRevision"});
  r.optionalText({"authorizedAtIso8601", "createdAtIso8601"});
  r.optionalNumber("scopeRevision");
  r.optionalTextList("sourceMessageIds");
  r.tolerantEnum<RivuMainChatChangeStatus>("status");
  r.optionalFlag("idempotent");
  return RivuMainChatDiscardAuthorization{
      .discardAuthorizationId = r.text({"discardAuthorizationId", "authorizationId", "id"})};
}

// The place values overwrite whatever the nested map says, so the next generation cannot end up in
// another project or lane than its answer. The answer itself is not modified.
RivuMainChatGeneration decodeMainChatNextGeneration(const Value& answer, const char* missing) {
  const auto next = answer.find("nextGeneration");
  // An absent key, a null and a value of another kind all end here with the caller's message.
  if (next == answer.end() || !next->is_object()) throw RecordFormatError(missing);
  const ValuePath path("mainChatAnswer");
  const FieldReader r(answer, path);
  Value copy = *next;
  copy["laneId"] = r.text("laneId", "project");
  copy["organizationId"] = r.text("organizationId");
  copy["projectId"] = r.text("projectId");
  return RivuMainChatGeneration::fromMap(copy);
}

RivuMainChatDiscardPreparation RivuMainChatDiscardPreparation::fromMap(const Value& map,
                                                                       const ValuePath& path) {
  const FieldReader r(map, path);
  // Decoded ahead of the other fields because its id is the fallback for "nextGenerationId" below;
  // a missing next generation is therefore reported before any other bad field.
  RivuMainChatGeneration next =
      decodeMainChatNextGeneration(map, "Main Chat discard is missing its next generation.");
  r.optionalNumber("pullRequestNumber");
  checkTexts(r, {"pullRequestState", "preparedAtIso8601"});
  r.optionalFlag("idempotent");
  std::optional<std::string> nextId = r.optionalText("nextGenerationId");
  // The initializers run in member order, so next.id is read before next is moved from;
  // nextGenerationId must stay declared ahead of nextGeneration. With no "nextGenerationId" and a
  // next generation whose id is "g2", the result names "g2".
  return RivuMainChatDiscardPreparation{
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .laneId = r.text("laneId", "project"),
      .generationId = r.text("generationId"),
      .scopeRevision = r.number("scopeRevision"),
      .discardAuthorizationId = r.text("discardAuthorizationId"),
      .discardRecordId = r.text("discardRecordId"),
      .mainLaneRevision = r.text("mainLaneRevision"),
      .nextGenerationId = nextId ? std::move(*nextId) : next.id,
      .nextGeneration = std::move(next),
      .status = r.tolerantEnum<RivuMainChatChangeStatus>("status"),
  };
}

RivuMainChatLaneLease RivuMainChatLaneLease::copyWith(
    const RivuMainChatLaneLeaseChanges& changes) const {
  RivuMainChatLaneLease copy = *this;
  // Status is not optional and is copied every time, so a caller must set it; changes left at
  // their default would turn the lease idle.
  copy.status = changes.status;
  if (changes.currentScopeRevision) copy.currentScopeRevision = changes.currentScopeRevision;
  // An empty optional means "keep", so a change can replace an authorization or a preparation but
  // cannot clear one.
  if (changes.discardAuthorization) copy.discardAuthorization = changes.discardAuthorization;
  if (changes.discardPreparation) copy.discardPreparation = changes.discardPreparation;
  if (changes.expiresAt) copy.expiresAt = *changes.expiresAt;
  if (changes.generation) copy.generation = *changes.generation;
  if (changes.sessionBoundLease) copy.sessionBoundLease = *changes.sessionBoundLease;
  return copy;
}

}  // namespace trevix
