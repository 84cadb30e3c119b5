#pragma once

// The host sessions each client connection has proven: a host callable that checked the host's
// proof and registered session (registration, heartbeats, lease claims and renewals) notes the
// session for the connection it came over. Realtime rules then bind writes that speak for a host
// session (a conversation's runtime entries) to a connection that proved it, rather than to the
// session the written entry merely names. Lives on the event loop with the backend server.
//
// Lifetime: shared by the backend server, its contexts and its realtime rules; a connection's
// sessions are forgotten when its ClientConnection goes.

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace trevix {

class HostSessionProofs {
 public:
  // `connection` proved `sessionId` of the account's host `hostId`. A host has one live session,
  // so a later proof of the same host on the connection replaces the earlier one.
  void prove(const std::string& connection, const std::string& accountId, const std::string& hostId,
             const std::string& sessionId);
  // Whether `connection` proved `sessionId` as one of the account's host sessions.
  bool proven(const std::string& connection, const std::string& accountId,
              const std::string& sessionId) const;
  void forget(const std::string& connection);

 private:
  // Connection -> (account, host) -> session.
  std::map<std::string, std::map<std::pair<std::string, std::string>, std::string>> m_proven;
};

// One client connection's name on the server: random, never the client's choice. What the
// connection proved is forgotten when the last holder lets go of it.
class ClientConnection {
 public:
  explicit ClientConnection(std::shared_ptr<HostSessionProofs> proofs = nullptr);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  const std::string& id() const { return m_id; }

 private:
  std::weak_ptr<HostSessionProofs> m_proofs;
  std::string m_id;
};

}  // namespace trevix
