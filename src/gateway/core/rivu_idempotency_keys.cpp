/*
 * Builds the strings that mark repeated calls as one operation. Each method depends on its
 * arguments alone and stores nothing, so a caller that retries a timed operation must keep the
 * Instant it first used; a fresh one forms a different key. controlRun and the local integration
 * keys go through bounded, which swaps overlong parts for a hash. updateTicketDetails hashes its
 * subject at any length, and the other methods concatenate their parts as they are.
 */
#include "gateway/core/rivu_idempotency_keys.h"

#include "base/crypto.h"
#include "base/text.h"

#include <cstdio>
#include <utility>

namespace trevix {

namespace {

std::string micros(Instant at) {
  return std::to_string(at.microsecondsSinceEpoch());
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

}  // namespace

// With the prefix "resume:" (7 units) an id of 153 units still fits and stays readable; at 154 the
// result is 7 + 64 = 71 units. The hashed form is not measured again, so a prefix must stay within
// 96 units for the limit to hold.
std::string RivuIdempotencyKeys::bounded(std::string_view prefix,
                                         std::initializer_list<std::string_view> stableParts) {
  std::string parts;
  bool first = true;
  for (const std::string_view part : stableParts) {
    // The separator depends on the position, not on whether parts is empty, so an empty first part
    // still leaves its ":" and {"", "a"} differs from {"a"}.
    if (!std::exchange(first, false)) parts += ':';
    parts += part;
  }
  std::string key = join(prefix, parts);
  if (text::utf16Length(key) <= kMaximumKeyLength) return key;
  return join(prefix, sha256Hex(parts));
}

std::string RivuIdempotencyKeys::queueTicket(std::string_view ticketId, Instant at) {
  return join("queue:", ticketId) + ":" + micros(at);
}

std::string RivuIdempotencyKeys::retryTicket(std::string_view ticketId, Instant at) {
  return join("retry:", ticketId) + ":" + micros(at);
}

std::string RivuIdempotencyKeys::reorderTicket(std::string_view ticketId, Instant at) {
  return join("reorder:", ticketId) + ":" + micros(at);
}

// No time goes in: archiving the same ticket again at any later moment forms the same key.
std::string RivuIdempotencyKeys::archiveTicket(std::string_view ticketId) {
  return join("archive-ticket:", ticketId);
}

std::string RivuIdempotencyKeys::archiveProject(std::string_view projectId) {
  return join("archive-project:", projectId);
}

std::string RivuIdempotencyKeys::reviewMerge(std::string_view runId, Instant at) {
  return join("review-merge:", runId) + ":" + micros(at);
}

std::string RivuIdempotencyKeys::controlRun(std::string_view actionName, std::string_view runId,
                                            Instant at) {
  // The action name belongs to the prefix, so it stays readable when the run and time are hashed.
  // The temporary from micros lives until the call returns, which keeps its view valid.
  return bounded(join(actionName, ":"), {runId, micros(at)});
}

std::string RivuIdempotencyKeys::completeLocalIntegrationRecovery(
    std::string_view authorizationId) {
  return bounded("local-integration-recovery-complete:", {authorizationId});
}

std::string RivuIdempotencyKeys::rollBackLocalIntegrationRecovery(
    std::string_view authorizationId) {
  return bounded("local-integration-recovery-rollback:", {authorizationId});
}

std::string RivuIdempotencyKeys::resumeLocalIntegration(std::string_view authorizationId) {
  return bounded("resume:", {authorizationId});
}

// The fence takes the place of a time: repeated pauses under one lease share a key, and a new
// fence gives a new one.
std::string RivuIdempotencyKeys::hostModePause(std::string_view sessionId, std::string_view runId,
                                               std::int64_t leaseFence) {
  return join("host-mode-pause:", sessionId) + ":" + std::string(runId) + ":" +
         std::to_string(leaseFence);
}

std::string RivuIdempotencyKeys::recoverControl(std::string_view runId, std::string_view sessionId,
                                                std::string_view actionName,
                                                std::string_view requestedAt) {
  return join("recover-control:", runId) + ":" + std::string(sessionId) + ":" +
         std::string(actionName) + ":" + std::string(requestedAt);
}

std::string RivuIdempotencyKeys::updateTicketDetails(std::string_view ticketId, Instant at) {
  const std::string subject = join(ticketId, ":") + micros(at);
  const std::u16string units = text::toUtf16(subject);
  // Eight hex digits and the terminating null.
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(fnv1a32(units)));
  return "proposal-ticket-update-" + std::to_string(units.size()) + "-" + hash;
}

std::string RivuIdempotencyKeys::outboxWorkPolicy(std::string_view requestId) {
  return join(requestId, "-policy");
}

std::string RivuIdempotencyKeys::workspacePolicy(Instant at) {
  return "workspace-policy-" + micros(at);
}

std::string RivuIdempotencyKeys::workPolicy(Instant changedAt) {
  return "work-policy-" + micros(changedAt);
}

std::string RivuIdempotencyKeys::outboxMergeConsent(std::string_view requestId,
                                                    std::string_view version) {
  return join(requestId, "-consent-") + std::string(version);
}

std::string RivuIdempotencyKeys::mergeConsent(std::string_view decisionName, Instant at) {
  return join("merge-consent-", decisionName) + "-" + micros(at);
}

std::string RivuIdempotencyKeys::localRepository(Instant at) {
  return "local-repository-" + micros(at);
}

}  // namespace trevix
