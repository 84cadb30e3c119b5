/*
 * Remembers which host sessions each connection has proven, from prove until the connection's
 * ClientConnection is destroyed and forgets them.
 */
#include "backend/embedded/server/host_session_proofs.h"

#include "base/crypto.h"

namespace trevix {

void HostSessionProofs::prove(const std::string& connection, const std::string& accountId,
                              const std::string& hostId, const std::string& sessionId) {
  // Callers without a connection name would otherwise share one entry; proven refuses the empty
  // name as well.
  if (connection.empty()) return;
  m_proven[connection][{accountId, hostId}] = sessionId;
}

bool HostSessionProofs::proven(const std::string& connection, const std::string& accountId,
                               const std::string& sessionId) const {
  const auto it = m_proven.find(connection);
  if (connection.empty() || it == m_proven.end()) return false;
  // The host isn't known here, so each of the connection's entries is compared.
  for (const auto& [host, session] : it->second) {
    if (host.first == accountId && session == sessionId) return true;
  }
  return false;
}

void HostSessionProofs::forget(const std::string& connection) {
  m_proven.erase(connection);
}

ClientConnection::ClientConnection(std::shared_ptr<HostSessionProofs> proofs)
    : m_proofs(proofs), m_id(toHex(secureRandomBytes(16))) {}

ClientConnection::~ClientConnection() {
  // Held weakly: the proofs may be gone already, or never given.
  if (const auto proofs = m_proofs.lock()) proofs->forget(m_id);
}

}  // namespace trevix
