/*
 * Maps three kinds of input to user-facing texts: exceptions, the backend's queue reasons and
 * stored ticket failure codes. Exceptions and ticket codes are reduced to a RivuFailure and share
 * one switch, after the few cases with a text of their own have been picked out. Input that
 * matches nothing ends in a general text, so a caller gets one in each case.
 */
#include "shell/texts/actionable_error_text.h"

#include "base/error.h"
#include "gateway/core/rivu_failures.h"
#include "platform/host/host_secret_store.h"

namespace trevix {

FailureString ActionableErrorText::reference(const std::exception_ptr& error) {
  // What the user mends on the machine itself is said as it is.
  try {
    // The keyring code is looked for before classification, which yields only a RivuFailure and
    // has no value for it. Other errors, and a null pointer, fall through to classify().
    if (error) std::rethrow_exception(error);
  } catch (const Error& failure) {
    if (failure.code() == kHostKeyringMissingCode) return FailureString::keyringMissing;
  } catch (...) {
  }
  return reference(RivuFailures::classify(error));
}

FailureString ActionableErrorText::reference(RivuFailure failure) {
  // With no default label, a compiler can warn when a new RivuFailure value is not handled here.
  switch (failure) {
    case RivuFailure::permissionDenied:
      return FailureString::permissionDenied;
    case RivuFailure::signInRequired:
      return FailureString::signInRequired;
    case RivuFailure::unavailable:
      return FailureString::unavailable;
    case RivuFailure::timedOut:
      return FailureString::timedOut;
    case RivuFailure::conflict:
      return FailureString::conflict;
    case RivuFailure::notFound:
      return FailureString::notFound;
    case RivuFailure::invalidInput:
      return FailureString::invalidInput;
    case RivuFailure::limitReached:
      return FailureString::limitReached;
    case RivuFailure::cancelled:
      return FailureString::cancelled;
    case RivuFailure::invalidState:
      return FailureString::invalidState;
    case RivuFailure::activeTicketDeletion:
      return FailureString::activeTicketDeletion;
    case RivuFailure::invalidResponse:
      return FailureString::invalidResponse;
    case RivuFailure::unknown:
      break;
  }
  return FailureString::unknown;
}

StringValue ActionableErrorText::readable(const std::exception_ptr& error) {
  return localized(reference(error));
}

StringValue ActionableErrorText::startReason(std::string_view queueReason) {
  // The comparison is exact, so these literals must match the sender's wording to the final full
  // stop; a reworded reason falls to startUnavailable.
  if (queueReason == "Queued until an eligible Mac is available." ||
      queueReason == "Queued until a Mac can begin this ticket.") {
    return localized(FailureString::waitingForMac);
  }
  if (queueReason == "Queued until an available Mac has a free worker.") {
    return localized(FailureString::waitingForWorker);
  }
  if (queueReason ==
      "Queued until an enabled provider has available usage above its ticket reserve.") {
    return localized(FailureString::waitingForProvider);
  }
  return localized(FailureString::startUnavailable);
}

StringValue ActionableErrorText::ticketFailure(const std::optional<std::string>& failureCode) {
  // A missing code is treated as an empty one.
  const std::string code = failureCode.value_or("");
  if (code == "worker_outcome_not_ready") return localized(FailureString::ticketIncomplete);
  if (code == "provider_connection_lost") return localized(FailureString::providerDisconnected);
  const RivuFailure failure = RivuFailures::fromCode(code);
  // An unrecognised code says that the ticket stopped, not the general unknown text that
  // reference() would give.
  if (failure == RivuFailure::unknown) return localized(FailureString::ticketStopped);
  return localized(reference(failure));
}

}  // namespace trevix
