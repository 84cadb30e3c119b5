/*
 * Routes sign-in, sign-out and the test's own changes through setUser(), which keeps user,
 * published state and revision in step.
 */
#pragma once

// An auth gateway whose user the test sets: each change publishes a state, as the real one does.

#include "gateway/auth/auth_gateway.h"

#include <optional>
#include <string>

namespace trevix::test {

class FakeAuthGateway final : public AuthGateway {
 public:
  // Gives the replaying stream a first value, so an observer that arrives before any change still
  // receives idle.
  FakeAuthGateway() { m_states.add(GatewayAuthState::idle()); }

  // Stores the user before publishing the state. The revision rises by one per call, even when the
  // same uid is set again.
  void setUser(std::optional<std::string> uid) {
    if (uid) {
      m_user = AuthUser{*uid, std::nullopt, std::nullopt};
      m_states.add(GatewayAuthState{GatewayAuthPhase::authenticated, std::nullopt, std::nullopt});
    } else {
      m_user.reset();
      m_states.add(GatewayAuthState::idle());
    }
    ++m_revision;
  }

  std::optional<AuthUser> currentUser() const override { return m_user; }
  Stream<GatewayAuthState> observeState() override { return m_states.stream(); }
  // The token itself becomes the uid: "alice" signs in alice.
  QCoro::Task<void> signInWithCustomToken(std::string token) override {
    setUser(token);
    co_return;
  }
  QCoro::Task<void> signOut() override {
    setUser(std::nullopt);
    co_return;
  }
  std::int64_t sessionRevision() const override { return m_revision; }
  void dispose() override { m_states.close(); }

 private:
  std::optional<AuthUser> m_user;
  StreamController<GatewayAuthState> m_states{StreamKind::ReplayLast};
  std::int64_t m_revision = 0;
};

}  // namespace trevix::test
