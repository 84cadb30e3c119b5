#pragma once

// The backend's sign-in: the current user, a stream of sign-in states, sign-in with a custom token
// minted by the backend, and sign-out. Implementations run on the engine's event loop and keep the
// sign-in across restarts where they can.
//
// Lifetime: held by Backend with the other services; the caller keeps the service alive until the
// tasks it awaits have finished; an implementation that goes first ends them with "cancelled" and
// never strands them. A subscription to authStateChanges() ends when it is cancelled or the service
// goes.

#include "base/async/stream.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace trevix {

struct AuthUser {
  std::string uid;
  std::optional<std::string> displayName;
  std::optional<std::string> email;

  bool operator==(const AuthUser&) const = default;
};

class Authentication {
 public:
  virtual ~Authentication() = default;

  // None before the kept sign-in has been restored and while nobody is signed in.
  virtual std::optional<AuthUser> currentUser() const = 0;

  // The user after every change: first the kept user (or none) once it has been restored, then
  // each sign-in and sign-out. A listener that joins later receives the latest state at once.
  virtual Stream<std::optional<AuthUser>> authStateChanges() const = 0;

  // Fails with BackendError "invalid-custom-token" for a token the backend did not issue or that
  // has expired; the sign-in state is then unchanged.
  virtual QCoro::Task<AuthUser> signInWithCustomToken(std::string token) = 0;

  virtual QCoro::Task<void> signOut() = 0;
};

namespace auth_code {
inline constexpr std::string_view kInvalidCustomToken = "invalid-custom-token";
inline constexpr std::string_view kUserTokenExpired = "user-token-expired";
}  // namespace auth_code

}  // namespace trevix
