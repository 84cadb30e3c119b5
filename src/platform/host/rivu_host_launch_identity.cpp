/*
 * Carries the three identifiers of one launch by value. An empty proof is accepted at construction
 * and refused only when asked for, so the host and session ids stay usable without one.
 */
#include "platform/host/rivu_host_launch_identity.h"

#include "platform/rivu_platform_foundation_exception.h"

namespace trevix {

RivuHostLaunchIdentity::RivuHostLaunchIdentity(std::string hostId, std::string sessionId,
                                               std::string hostProof)
    : m_hostId(std::move(hostId)),
      m_sessionId(std::move(sessionId)),
      m_hostProof(std::move(hostProof)) {}

const std::string& RivuHostLaunchIdentity::hostProof() const {
  if (m_hostProof.empty()) {
    throw PlatformStateError(
        "This Mac launch predates host-proof enrollment and must restart.");
  }
  return m_hostProof;
}

}  // namespace trevix
