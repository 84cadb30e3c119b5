#pragma once

// The authoritative side of the embedded sign-in: user records and sessions in SQLite (a file, or
// memory), custom tokens minted for the backend's own functions, and the checks of every token a
// client presents. Synchronous; lives on the event loop behind the service transport.
//
// Lifetime: owned by the backend server and by the service transports; it keeps no coroutine, every
// call completes before it returns.

#include "backend/api/authentication.h"
#include "backend/embedded/server/auth_token_signer.h"
#include "backend/embedded/shared/auth_session.h"
#include "base/time.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class SqliteDatabase;

class EmbeddedAuthServer {
 public:
  static constexpr Duration kCustomTokenLifetime = std::chrono::hours(1);
  // How long a session token is good for; resuming the session hands out a renewed one, so only
  // a client unused for this long must sign in again.
  static constexpr Duration kSessionTokenLifetime = std::chrono::days(30);
  static constexpr std::size_t kMaximumUidSize = 128;

  // `databasePath` ":memory:" keeps everything in memory.
  EmbeddedAuthServer(const std::string& databasePath, AuthTokenSigner signer, Clock& clock);
  ~EmbeddedAuthServer();

  // For the backend's functions: a token with which a client signs in as `uid` within the
  // lifetime. Throws BackendError "invalid-argument" for an empty or overlong uid.
  std::string createCustomToken(const std::string& uid);

  // Creates the user or replaces its name and e-mail.
  void setUserProfile(const AuthUser& user);
  std::optional<AuthUser> user(const std::string& uid);

  // Checks the custom token (signature, kind, expiry), creates the user when new and opens a
  // session. Throws BackendError "invalid-custom-token".
  AuthSession signInWithCustomToken(const std::string& token);

  // The session's user and a renewed token for it (the refresh). Throws BackendError
  // "user-token-expired" for a session that was ended, a token past its lifetime, or a token this
  // backend did not sign.
  AuthSession resumeSession(const std::string& sessionToken);

  // Ends the session; an unknown one is ignored.
  void signOut(const std::string& sessionToken);

  // The signed-in uid behind a request of another service: none without a token; throws
  // BackendError "unauthenticated" for a token that does not name a live session.
  std::optional<std::string> authenticate(const std::optional<std::string>& sessionToken);
  // As authenticate, with the session's id: (uid, session id).
  std::optional<std::pair<std::string, std::string>> authenticateSession(
      const std::optional<std::string>& sessionToken);

 private:
  // The claims of a live session token, or none.
  std::optional<std::pair<std::string, std::string>> liveSession(const std::string& token);
  AuthUser ensureUser(const std::string& uid);
  std::string sessionToken(const std::string& uid, const std::string& sessionId);

  AuthTokenSigner m_signer;
  Clock& m_clock;
  std::unique_ptr<SqliteDatabase> m_db;
};

}  // namespace trevix
