#pragma once

// The client side of the embedded sign-in, one per engine: the current user, the stream of
// sign-in states and the session token that accompanies the engine's requests. The session can
// be kept in an owner-only file, from which it is restored (and checked with the server) when
// the client starts. Runs on the event loop; owned through std::shared_ptr, and its coroutines
// end quietly when it is gone.

#include "backend/api/authentication.h"
#include "base/async/launch.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ServiceTransport;

class EmbeddedAuthentication final : public Authentication,
                                     public std::enable_shared_from_this<EmbeddedAuthentication> {
 public:
  // `sessionFile` keeps the sign-in across restarts; none keeps it in memory only.
  static std::shared_ptr<EmbeddedAuthentication> create(
      std::shared_ptr<ServiceTransport> transport,
      std::optional<std::filesystem::path> sessionFile);
  ~EmbeddedAuthentication() override;

  std::optional<AuthUser> currentUser() const override { return m_user; }
  Stream<std::optional<AuthUser>> authStateChanges() const override;
  QCoro::Task<AuthUser> signInWithCustomToken(std::string token) override;
  QCoro::Task<void> signOut() override;

  // The token the engine's requests carry; none while signed out.
  const std::optional<std::string>& sessionToken() const { return m_session; }

 private:
  EmbeddedAuthentication(std::shared_ptr<ServiceTransport> transport,
                         std::optional<std::filesystem::path> sessionFile);
  QCoro::Task<void> restore();
  void publish(std::optional<AuthUser> user);
  void forget();

  std::shared_ptr<ServiceTransport> m_transport;
  std::optional<std::filesystem::path> m_sessionFile;
  std::optional<std::string> m_session;
  std::optional<AuthUser> m_user;
  bool m_reported = false;
  StreamController<std::optional<AuthUser>> m_states{StreamKind::ReplayLast};
  // A sign-in or sign-out while the kept session is checked wins over the check.
  Generation m_generation;
};

}  // namespace trevix
