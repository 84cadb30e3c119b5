/*
 * Decides whether a run lease still holds at a given time, and builds changed copies of a lease
 * while leaving the original as it was.
 */
#include "gateway/core/rivu_run_lease.h"

namespace trevix {

bool RivuRunLease::isValidAt(Instant time) const {
  return sessionBoundLease || expiresAt > time;
}

RivuRunLease RivuRunLease::copyWith(const RivuRunLeaseChanges& changes) const {
  RivuRunLease next = *this;
  if (changes.expiresAt) next.expiresAt = *changes.expiresAt;
  if (changes.phase) next.phase = *changes.phase;
  if (changes.isIdempotent) next.isIdempotent = *changes.isIdempotent;
  if (changes.sessionBoundLease) next.sessionBoundLease = *changes.sessionBoundLease;
  // An empty replacement means keep, so erasing needs its own flag. Without it, request and time
  // are replaced separately: a new request given alone keeps the old time.
  if (changes.clearControlRequest) {
    next.controlRequest.reset();
    next.controlRequestedAt.reset();
  } else {
    if (changes.controlRequest) next.controlRequest = changes.controlRequest;
    if (changes.controlRequestedAt) next.controlRequestedAt = changes.controlRequestedAt;
  }
  if (changes.clearSteeringInstruction) {
    next.steeringInstructionId.reset();
    next.steeringInstruction.reset();
    next.steeringProvider.reset();
  } else {
    if (changes.steeringInstructionId) next.steeringInstructionId = changes.steeringInstructionId;
    if (changes.steeringInstruction) next.steeringInstruction = changes.steeringInstruction;
    if (changes.steeringProvider) next.steeringProvider = changes.steeringProvider;
  }
  // The test is for presence, not for the value, so a given false does turn this off.
  if (changes.mergeWhenReady) next.mergeWhenReady = *changes.mergeWhenReady;
  return next;
}

}  // namespace trevix
