#pragma once

// The idempotency keys that callers form for the foundation gateway's callables: a short
// operation prefix, the stable identities of the subject and, where each user action counts as
// a new operation, the time in microseconds since the epoch. A retry passes the same key again.

#include "base/time.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace trevix {

class RivuIdempotencyKeys {
 public:
  // The longest key the backend accepts (UTF-16 code units).
  static constexpr std::size_t kMaximumKeyLength = 160;

  // `prefix` followed by the stable parts joined with ":"; when that is longer than the key
  // limit, `prefix` followed by the SHA-256 (lower-case hex) of the joined parts, so a retry with
  // the same parts forms the same key.
  static std::string bounded(std::string_view prefix,
                             std::initializer_list<std::string_view> stableParts);
  static std::string queueTicket(std::string_view ticketId, Instant at);
  static std::string retryTicket(std::string_view ticketId, Instant at);
  static std::string reorderTicket(std::string_view ticketId, Instant at);
  static std::string archiveTicket(std::string_view ticketId);
  static std::string archiveProject(std::string_view projectId);
  static std::string reviewMerge(std::string_view runId, Instant at);
  // A user's control of a run: the action's name, the run and the time.
  static std::string controlRun(std::string_view actionName, std::string_view runId, Instant at);
  // Recovery of a pending local integration on this host, under its authorization.
  static std::string completeLocalIntegrationRecovery(std::string_view authorizationId);
  static std::string rollBackLocalIntegrationRecovery(std::string_view authorizationId);
  // A local integration authorized again when its run is claimed anew.
  static std::string resumeLocalIntegration(std::string_view authorizationId);
  // The host pauses its runs when hosting is turned off.
  static std::string hostModePause(std::string_view sessionId, std::string_view runId,
                                   std::int64_t leaseFence);
  // The host re-sends a control that a previous launch left unfinished; the request time as
  // stored on the run.
  static std::string recoverControl(std::string_view runId, std::string_view sessionId,
                                    std::string_view actionName, std::string_view requestedAt);
  // "proposal-ticket-update-<length>-<hash>": the UTF-16 length and the 32-bit FNV-1a hash over
  // UTF-16 code units (8 lower-case hex digits) of ticket id + ":" + microseconds.
  static std::string updateTicketDetails(std::string_view ticketId, Instant at);
  static std::string outboxWorkPolicy(std::string_view requestId);
  static std::string workspacePolicy(Instant at);
  static std::string workPolicy(Instant changedAt);
  static std::string outboxMergeConsent(std::string_view requestId, std::string_view version);
  static std::string mergeConsent(std::string_view decisionName, Instant at);
  // Formed once per repository connection and kept until it succeeds.
  static std::string localRepository(Instant at);
};

}  // namespace trevix
