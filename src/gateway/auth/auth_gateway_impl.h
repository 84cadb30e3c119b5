#pragma once

// The sign-in gateway over the backend's Authentication client: it follows the client's
// sign-in changes and publishes simplified states on a replaying broadcast stream.
//
// Lifetime: held by std::shared_ptr by the gateway scope; its coroutines hold it weakly and end
// quietly once it is gone or disposed. After dispose() no state is published. Runs on the
// engine's event loop.

#include "gateway/auth/auth_gateway.h"

#include <memory>

namespace trevix {

class AuthGatewayImpl final : public AuthGateway,
                              public std::enable_shared_from_this<AuthGatewayImpl> {
 public:
  // Publishes the idle state, then follows the client (whose kept sign-in may follow at once).
  static std::shared_ptr<AuthGatewayImpl> create(std::shared_ptr<Authentication> authentication);
  ~AuthGatewayImpl() override;

  std::optional<AuthUser> currentUser() const override;
  Stream<GatewayAuthState> observeState() override;
  QCoro::Task<void> signInWithCustomToken(std::string token) override;
  QCoro::Task<void> signOut() override;
  // Raised whenever the signed-in uid changes (sign-in, sign-out, another user).
  std::int64_t sessionRevision() const override { return m_revision; }
  void dispose() override;

  const GatewayAuthState& currentState() const { return m_state; }
  bool isDisposed() const { return m_disposed; }

 private:
  explicit AuthGatewayImpl(std::shared_ptr<Authentication> authentication);
  void follow(const std::optional<AuthUser>& user);
  void publish(GatewayAuthState state);
  void noteUser(const std::optional<AuthUser>& user);

  std::shared_ptr<Authentication> m_authentication;
  StreamController<GatewayAuthState> m_states{StreamKind::ReplayLast};
  StreamSubscription m_following;
  GatewayAuthState m_state;
  std::optional<std::string> m_uid;
  std::int64_t m_revision = 0;
  bool m_disposed = false;
};

}  // namespace trevix
