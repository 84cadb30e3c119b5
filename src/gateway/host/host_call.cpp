/*
 * Converts between the host gateway's own types and the callables' contract types, and decides how
 * a failed call reads to its caller. Requests start from launchOf, or from holdOf when a run lease
 * is involved, which refuses a foreign lease before anything is sent. hostFailures is handed to
 * the call and translates what it throws; hostAnswerMismatch serves the checks made afterwards on
 * an answer that was read without error. Both use RivuHostGatewayException, with data-loss for an
 * answer that cannot be used.
 */
#include "gateway/host/host_call_p.h"

#include "backend/api/callable_error.h"
#include "backend/contract/failure_codes.h"
#include "base/field_reader.h"
#include "base/text.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/host/rivu_run_delivery.h"
#include "gateway/host/rivu_run_lease.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <exception>
#include <utility>

namespace trevix::internal {

contract::HostLaunch launchOf(const RivuHostLaunchIdentity& identity) {
  return contract::HostLaunch{.hostId = identity.hostId(),
                              .sessionId = identity.sessionId(),
                              .hostProof = identity.hostProof()};
}

contract::RunLeaseHold holdOf(const RivuHostLaunchIdentity& identity, const RivuRunLease& lease) {
  // Both ids must match: a lease held by host h1 in session s1 is refused for h1 in session s2.
  // The error names validate-run-lease and not the caller's operation, as no call has been made at
  // this point.
  if (lease.hostId != identity.hostId() || lease.sessionId != identity.sessionId()) {
    throw RivuHostGatewayException("lease-session-mismatch", "validate-run-lease",
                                   "This work belongs to another Mac session.");
  }
  return contract::RunLeaseHold{.organizationId = lease.organizationId,
                                .runId = lease.runId,
                                .launch = launchOf(identity),
                                .leaseToken = lease.leaseToken,
                                .fence = lease.fence};
}

RivuCandidateReadiness readinessOf(const contract::CandidateReadinessAnswer& answer) {
  // Only the exact word counts, apart from surrounding whitespace: " mergeAuthorized " authorizes
  // the merge, while a missing, differently cased or unknown disposition falls back to review.
  const bool mergeAuthorized =
      answer.disposition && text::trim(*answer.disposition) == "mergeAuthorized";
  return RivuCandidateReadiness{
      .runId = answer.runId,
      .ticketId = answer.ticketId,
      .candidateValidationId = answer.candidateValidationId,
      .integrationVerificationId = answer.integrationVerificationId,
      .candidateReadyId = answer.candidateReadyId,
      .candidateRevision = answer.candidateRevision,
      .mergePolicy = fromPersistedValue<RivuMergePolicy>(answer.mergePolicy),
      .disposition = mergeAuthorized ? RivuCandidateDeliveryDisposition::mergeAuthorized
                                     : RivuCandidateDeliveryDisposition::review,
      .pullRequestNumber = answer.pullRequestNumber,
      .pullRequestUrl = answer.pullRequestUrl,
      .readyAt = answer.readyAt,
  };
}

std::string_view hostRefusalMessage(std::string_view code, std::string_view operation) {
  // This case must stay ahead of the general failed-precondition case below; after it, a refused
  // register-host would get the repository and provider sentence.
  if (code == backend_code::kFailedPrecondition && operation == "register-host") {
    return "Sign in again, then restart Trevix Rivu to enroll this Mac.";
  }
  if (code == backend_code::kNotFound || code == backend_code::kUnimplemented) {
    return "The deployed Trevix Rivu service does not support this action yet. It is behind the "
           "app and needs to finish deploying.";
  }
  if (code == backend_code::kUnauthenticated) return "Sign in again to use this Mac as a host.";
  if (code == backend_code::kPermissionDenied) {
    return "This Mac no longer has permission to work on that project.";
  }
  if (code == backend_code::kFailedPrecondition) {
    return "This Mac is not ready for that work yet. Check its repository and provider.";
  }
  if (code == backend_code::kAborted) {
    return "That work moved to another host or session. Trevix Rivu will refresh it.";
  }
  if (code == backend_code::kResourceExhausted) {
    return "This host is at its current work limit. Try again shortly.";
  }
  if (code == backend_code::kUnavailable) return "Host coordination is temporarily unavailable.";
  return "Trevix Rivu could not coordinate this host action.";
}

FailureTranslation hostFailures(std::string operation) {
  return [operation = std::move(operation)](const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const CallableError& error) {
      std::string reason = text::trim(error.message());
      // A message of only whitespace trims to nothing and also takes the fallback. The original
      // failure travels along as the last argument.
      if (reason.empty()) reason = hostRefusalMessage(error.code(), operation);
      return std::make_exception_ptr(
          RivuHostGatewayException(error.code(), operation, std::move(reason), failure));
    } catch (const FieldReadError&) {
      // The answer could not be read, so its field error is replaced by one fixed sentence and is
      // not attached.
      return std::make_exception_ptr(RivuHostGatewayException(
          std::string(backend_code::kDataLoss), operation, std::string(kIncompleteHostResponse)));
    } catch (...) {
      return failure;
    }
  };
}

void hostAnswerMismatch(std::string operation, std::string message) {
  throw RivuHostGatewayException(std::string(backend_code::kDataLoss), std::move(operation),
                                 std::move(message));
}

}  // namespace trevix::internal
