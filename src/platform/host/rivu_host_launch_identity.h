#pragma once

#include <string>

namespace trevix {

// How this Mac identifies itself for one launch. Immutable.
class RivuHostLaunchIdentity {
 public:
  RivuHostLaunchIdentity(std::string hostId, std::string sessionId, std::string hostProof);

  const std::string& hostId() const { return m_hostId; }
  const std::string& sessionId() const { return m_sessionId; }
  // Throws PlatformStateError when the identity carries no proof.
  const std::string& hostProof() const;

 private:
  std::string m_hostId;
  std::string m_sessionId;
  std::string m_hostProof;
};

}  // namespace trevix
