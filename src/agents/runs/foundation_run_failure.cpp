#include "agents/runs/foundation_run_failure.h"

#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "platform/rivu_platform_foundation_exception.h"

namespace trevix {

FoundationRunFailure FoundationRunFailure::of(const std::exception_ptr& error,
                                              bool integrationStageReached) {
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

std::string FoundationRunFailure::readable(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Error& failure) {
    return failure.message();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
  }
  return "Unknown error.";
}

std::string FoundationRunFailure::bounded(std::string_view text, std::size_t limit) {
  return text::trim(text::utf16Prefix(text::trim(text), limit));
}

}  // namespace trevix
