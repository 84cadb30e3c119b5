/*
 * Turns a caught exception into the code and bounded message a run reports, by rethrowing it and
 * matching its type. A separate check follows the chain of causes to tell an unreachable backend
 * from a failure of the run itself.
 */
#include "agents/runs/foundation_run_failure.h"

#include "agents/runs/foundation_failure_text.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/error.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "platform/rivu_platform_foundation_exception.h"

namespace trevix {

FoundationRunFailure FoundationRunFailure::of(const std::exception_ptr& error,
                                              bool integrationStageReached) {
  // The stage's fallback is set first and stays for a null error, which throws nothing, and for a
  // type that no named handler below matches.
  std::string code(integrationStageReached ? kCandidateDeliveryFailed : kHostExecutionFailed);
  try {
    if (error) std::rethrow_exception(error);
  } catch (const AgentConnectionException&) {
    code = kProviderConnectionLost;
  } catch (const RivuSourceReadinessException& readiness) {
    code = readiness.code();
  } catch (const CheckpointPushFailure&) {
    code = CheckpointPushFailure::kCode;
  } catch (const RivuPlatformFoundationException& refusal) {
    // The host names its refusal itself ("candidate_source_invalid"): that code is the cause.
    code = refusal.code();
  } catch (...) {
  }
  return FoundationRunFailure{.code = std::move(code), .message = bounded(readable(error))};
}

bool FoundationRunFailure::backendUnreachable(const std::exception_ptr& error) {
  // Each pass rethrows one link. An Error with another code whose cause carries "unavailable"
  // gives true on the second pass; a null cause, or a link that is not an Error, ends the search
  // with false.
  for (std::exception_ptr current = error; current;) {
    try {
      std::rethrow_exception(current);
    } catch (const Error& failure) {
      if (failure.code() == "unavailable") return true;
      current = failure.cause();
    } catch (...) {
      return false;
    }
  }
  return false;
}

std::string FoundationRunFailure::readable(const std::exception_ptr& error) {
  return FoundationFailureText::readable(error);
}

std::string FoundationRunFailure::bounded(std::string_view text, std::size_t limit) {
  return FoundationRunText::bounded(text, limit);
}

}  // namespace trevix
