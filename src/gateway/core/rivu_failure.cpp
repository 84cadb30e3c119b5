#include "gateway/core/rivu_failures.h"

#include "base/text.h"

#include <algorithm>
#include <string>

namespace trevix {

namespace {

struct CodeRow {
  std::string_view code;
  RivuFailure failure;
};

// Normalised codes (lower case, hyphens). "invalid-rivu" is the hyphen form of the sign-in
// gateway's own "invalid_rivu": a code that is not six digits is bad input, not an unknown fault.
constexpr CodeRow kCodes[] = {
    {"permission-denied", RivuFailure::permissionDenied},
    {"unauthorized", RivuFailure::permissionDenied},
    {"unauthenticated", RivuFailure::signInRequired},
    {"not-authenticated", RivuFailure::signInRequired},
    {"signed-out", RivuFailure::signInRequired},
    {"unavailable", RivuFailure::unavailable},
    {"network-request-failed", RivuFailure::unavailable},
    {"network-error", RivuFailure::unavailable},
    {"disconnected", RivuFailure::unavailable},
    {"deadline-exceeded", RivuFailure::timedOut},
    {"timeout", RivuFailure::timedOut},
    {"timed-out", RivuFailure::timedOut},
    {"aborted", RivuFailure::conflict},
    {"already-exists", RivuFailure::conflict},
    {"not-found", RivuFailure::notFound},
    {"invalid-argument", RivuFailure::invalidInput},
    {"invalid-email", RivuFailure::invalidInput},
    {"invalid-code", RivuFailure::invalidInput},
    {"invalid-rivu", RivuFailure::invalidInput},
    {"invalid-request", RivuFailure::invalidInput},
    {"resource-exhausted", RivuFailure::limitReached},
    {"too-many-requests", RivuFailure::limitReached},
    {"cancelled", RivuFailure::cancelled},
    {"canceled", RivuFailure::cancelled},
    {"failed-precondition", RivuFailure::invalidState},
    {"active-ticket-deletion", RivuFailure::activeTicketDeletion},
    {"data-loss", RivuFailure::invalidResponse},
    {"invalid-response", RivuFailure::invalidResponse},
};

}  // namespace

RivuFailure RivuFailures::fromCode(std::string_view code) {
  // Not trimmed on purpose: a code with a stray blank is not a code the backend sends.
  const std::string lower = text::toLower(code);
  std::string normalised = lower;
  std::replace(normalised.begin(), normalised.end(), '_', '-');
  for (const CodeRow& row : kCodes) {
    if (row.code == normalised) return row.failure;
  }
  for (const RivuFailure failure : enumValues<RivuFailure>()) {
    if (text::toLower(enumName(failure)) == lower) return failure;
  }
  return RivuFailure::unknown;
}

}  // namespace trevix
