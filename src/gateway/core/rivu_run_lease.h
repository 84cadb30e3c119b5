#pragma once

#include "base/time.h"
#include "models/rivu_run_phase.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// What a copy of a lease replaces; an absent replacement keeps the field.
struct RivuRunLeaseChanges {
  // Clears the steering id, text and provider; their replacements are then ignored.
  bool clearSteeringInstruction = false;
  std::optional<Instant> expiresAt{};
  std::optional<std::string> phase{};
  std::optional<bool> isIdempotent{};
  std::optional<bool> sessionBoundLease{};
  std::optional<RivuRunControlAction> controlRequest{};
  std::optional<Instant> controlRequestedAt{};
  // Clears the control request and its time; their replacements are then ignored.
  bool clearControlRequest = false;
  std::optional<std::string> steeringInstructionId{};
  std::optional<std::string> steeringInstruction{};
  std::optional<std::string> steeringProvider{};
  std::optional<bool> mergeWhenReady{};
};

// The right of one launch of a Mac to execute one run: a fenced token bound to the host id and
// launch session that claimed it. Identifiers, token, fence and agent backend are those of the
// claim for the lease's whole life. The token is a credential: nothing prints it.
struct RivuRunLease {
  std::string organizationId{};
  std::string projectId{};
  std::string runId{};
  std::string ticketId{};
  std::string hostId{};
  std::string sessionId{};
  std::string leaseToken{};
  std::int64_t fence = 0;
  Instant expiresAt{};
  std::string phase{};  // a RivuRunPhase name, as the backend reports it
  bool isIdempotent = false;
  bool sessionBoundLease = false;
  std::optional<RivuRunControlAction> controlRequest{};
  std::optional<Instant> controlRequestedAt{};
  std::optional<std::string> steeringInstructionId{};
  std::optional<std::string> steeringInstruction{};
  std::optional<std::string> steeringProvider{};
  std::optional<std::string> agentBackend{};
  bool mergeWhenReady = false;

  // A session-bound lease is valid for its whole launch session; another until its expiry (not
  // at it).
  bool isValidAt(Instant time) const;
  RivuRunLease copyWith(const RivuRunLeaseChanges& changes) const;

  friend bool operator==(const RivuRunLease&, const RivuRunLease&) = default;
};

// The confirmation of a release; callers rely only on the call's success.
struct RivuRunRelease {
  std::string runId{};
  std::string phase{};
  std::string recoveryScope{};
  Instant releasedAt{};
};

// The answer of completing or failing a run.
struct RivuRunTerminalResult {
  std::string runId{};
  std::string ticketId{};
  std::string phase{};
  std::string state{};
  Instant terminalAt{};
  std::optional<bool> idempotent{};
  std::optional<std::string> integratedRevision{};
  std::optional<std::string> completionCleanupId{};
  std::optional<std::string> completionCleanupState{};
};

}  // namespace trevix
