/*
 * Decodes a lane document into the few fields its struct keeps, and derives from them whether a
 * change is still open. fromMap first reads further keys just to have their kinds checked, and
 * fills the struct only after that.
 */
#include "models/rivu_main_chat_lane.h"

#include "base/field_reader.h"

namespace trevix {

RivuMainChatLane RivuMainChatLane::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The result goes unused here and in the loops below: these calls matter only for their checks,
  // and dropping one would let more documents through.
  r.optionalText({"id", "laneId"});
  for (const char* key : {"organizationId", "projectId", "branch", "baseRevision", "headRevision",
                          "candidateReadyRevision", "candidateReadyAtIso8601", "integratedRevision",
                          "mainLaneRevision", "lastCompletedGenerationId", "lastMergeRecordId",
                          "lastDiscardedGenerationId", "lastHandoffSummary", "failureRivu",
                          "failureMessage", "createdAtIso8601"}) {
    r.optionalText(key);
  }
  for (const char* key : {"candidateReadyScopeRevision", "lastCompletedScopeRevision",
                          "lastDiscardedScopeRevision"}) {
    r.optionalNumber(key);
  }
  r.optionalFlag("preallocatedNextGeneration");
  // "pendingSourceMessageIds", "currentGenerationSequence" and "mergePolicy" are read by the
  // backend's rules only; nothing here checks them.
  return RivuMainChatLane{
      .status = r.tolerantEnum<RivuMainChatChangeStatus>({"status", "state"}),
      .currentGenerationId = r.optionalText("currentGenerationId"),
      .scopeRevision = r.optionalNumber("scopeRevision"),
      .mergeAuthorizationState = r.optionalText("mergeAuthorizationState"),
      .candidateReadyId = r.optionalText("candidateReadyId"),
      .mergeRecordId = r.optionalText("mergeRecordId"),
      .lastDiscardRecordId = r.optionalText("lastDiscardRecordId"),
      .executionPaused = r.optionalFlag("executionPaused"),
      .stopControlSequence = r.optionalNumber("stopControlSequence"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
  };
}

bool RivuMainChatLane::hasPendingChanges() const {
  using S = RivuMainChatChangeStatus;
  // The optional is tested before it is read. With id "g4", both review and errors give true and
  // completed gives false; with an empty id the answer is false for every status.
  return currentGenerationId && !currentGenerationId->empty() && status != S::idle &&
         status != S::completed && status != S::discarded;
}

}  // namespace trevix
