/*
 * Decodes a live preview request and tells which of its states end the wait for it. Both parts
 * lean on failed: it is the fallback handed to the reader for the state, and it is final, so a
 * request that falls back to it doesn't keep its requester waiting.
 */
#include "models/rivu_live_preview_request.h"

#include "base/field_reader.h"

namespace trevix {

RivuLivePreviewRequest RivuLivePreviewRequest::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The times are read here as plain text, including the expiry, so code that compares them has to
  // parse them first.
  return RivuLivePreviewRequest{
      .id = r.text("id"),
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .surfaceId = r.text("surfaceId"),
      .hostId = r.text("hostId"),
      .state = r.enumByName("state", RivuLivePreviewRequestState::failed),
      .expiresAtIso8601 = r.text("expiresAtIso8601"),
      .failureCode = r.optionalText("failureRivu"),
      .failureMessage = r.optionalText("failureMessage"),
      .keepAlive = r.optionalFlag("keepAlive"),
      .startupPhase = r.optionalText("startupPhase"),
      .repositoryId = r.optionalText("repositoryId"),
      .surfaceRevision = r.optionalNumber("surfaceRevision"),
      .sourceLane = r.optionalText("sourceLane"),
      .requestedByAccountId = r.optionalText("requestedByAccountId"),
      .hostSessionId = r.optionalText("hostSessionId"),
      .hostDisplayName = r.optionalText("hostDisplayName"),
      .sourceRevision = r.optionalText("sourceRevision"),
      .relaySessionId = r.optionalText("relaySessionId"),
      .publicUrl = r.optionalText("publicUrl"),
      .requestedAtIso8601 = r.optionalText("requestedAtIso8601"),
      .updatedAtIso8601 = r.optionalText("updatedAtIso8601"),
  };
}

bool RivuLivePreviewRequest::isFinal(RivuLivePreviewRequestState state) {
  using S = RivuLivePreviewRequestState;
  // Stopping isn't final, since stopped is still to come; pending, claimed and starting also keep
  // the wait open.
  return state == S::ready || state == S::failed || state == S::stopped || state == S::expired;
}

}  // namespace trevix
