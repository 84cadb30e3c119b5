#pragma once

// The backend's sign-in as the application sees it: the current user, a stream of simplified
// sign-in states, sign-in with a custom token and sign-out. Runs on the engine's event loop.

#include "backend/api/authentication.h"
#include "base/async/stream.h"
#include "gateway/auth/gateway_auth_state.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

class AuthGateway {
 public:
  virtual ~AuthGateway() = default;

  virtual std::optional<AuthUser> currentUser() const = 0;
  // The current state first, then every later state.
  virtual Stream<GatewayAuthState> observeState() = 0;
  // Completes when signed in, after the authenticated state was published.
  virtual QCoro::Task<void> signInWithCustomToken(std::string token) = 0;
  // Completes when signed out, after the idle state was published.
  virtual QCoro::Task<void> signOut() = 0;
  // Changes whenever the signed-in identity may have changed under a pending call.
  virtual std::int64_t sessionRevision() const = 0;
  // Stops following the backend's sign-in and closes the state stream.
  virtual void dispose() = 0;
};

}  // namespace trevix
