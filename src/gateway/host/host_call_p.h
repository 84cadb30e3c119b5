#pragma once

// What the host family's callable clients share: the launch as the contract writes it, and the
// translation of a call's failures into RivuHostGatewayException. Private to gateway/host/.

#include "backend/contract/host_launch.h"
#include "backend/contract/run_lease_callables.h"
#include "gateway/core/translated_failures_p.h"

#include <string>
#include <string_view>

namespace trevix {

class RivuHostLaunchIdentity;
struct RivuCandidateReadiness;
struct RivuRunLease;

namespace internal {

inline constexpr std::string_view kIncompleteHostResponse =
    "Trevix Rivu received an incomplete host response.";

contract::HostLaunch launchOf(const RivuHostLaunchIdentity& identity);

// A lease travels only with the launch that claimed it: "lease-session-mismatch" otherwise.
contract::RunLeaseHold holdOf(const RivuHostLaunchIdentity& identity, const RivuRunLease& lease);

RivuCandidateReadiness readinessOf(const contract::CandidateReadinessAnswer& answer);

// The fallback sentence of a backend refusal without a message.
std::string_view hostRefusalMessage(std::string_view code, std::string_view operation);

// A backend refusal becomes RivuHostGatewayException with its code and trimmed message (or the
// fallback sentence); an answer that breaks the contract is "data-loss" with the incomplete-
// response sentence; anything else passes unchanged.
FailureTranslation hostFailures(std::string operation);

// "data-loss" under the operation with its own sentence, for answers that contradict the call.
[[noreturn]] void hostAnswerMismatch(std::string operation, std::string message);

}  // namespace internal
}  // namespace trevix
