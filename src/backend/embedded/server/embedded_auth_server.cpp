/*
 * Signs users in and keeps their sessions, with users and sessions stored in SQLite and the tokens
 * carrying signed claims. A custom token is exchanged for a session row and a session token that
 * names it; later calls present that session token, and liveSession decides for all of them
 * whether it still counts. A session token needs a good signature, an expiry still ahead and a
 * matching row, so deleting the row ends every token of that session at once. Claim times are in
 * microseconds since the epoch, read from the server's clock.
 */
#include "backend/embedded/server/embedded_auth_server.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/shared/sqlite_database.h"
#include "base/clock.h"
#include "base/crypto.h"

#include <utility>

namespace trevix {

namespace {

constexpr int kAuthSchemaVersion = 1;
constexpr int kAuthCompatibleSchemaVersion = 1;

// Absent names and e-mails are stored as empty texts.
constexpr const char* kCreateUsers =
    "CREATE TABLE users ("
    " uid TEXT NOT NULL PRIMARY KEY,"
    " display_name TEXT NOT NULL,"
    " email TEXT NOT NULL,"
    " created INTEGER NOT NULL)";
constexpr const char* kCreateSessions =
    "CREATE TABLE sessions ("
    " session_id TEXT NOT NULL PRIMARY KEY,"
    " uid TEXT NOT NULL,"
    " created INTEGER NOT NULL)";
constexpr const char* kAuthSchema[] = {kCreateUsers, kCreateSessions, nullptr};

constexpr const char* kSelectUser = "SELECT display_name, email FROM users WHERE uid = ?";
// An existing row is left as it is, so signing in does not blank a stored name or e-mail.
constexpr const char* kInsertUser =
    "INSERT OR IGNORE INTO users (uid, display_name, email, created) VALUES (?, '', '', ?)";
// On a known uid only the name and e-mail change; `created` keeps its first value.
constexpr const char* kUpsertUser =
    "INSERT INTO users (uid, display_name, email, created) VALUES (?, ?, ?, ?)"
    " ON CONFLICT (uid) DO UPDATE SET display_name = excluded.display_name,"
    " email = excluded.email";
constexpr const char* kInsertSession =
    "INSERT INTO sessions (session_id, uid, created) VALUES (?, ?, ?)";
constexpr const char* kSelectSession = "SELECT uid FROM sessions WHERE session_id = ?";
constexpr const char* kDeleteSession = "DELETE FROM sessions WHERE session_id = ?";

// Both kinds come from the same signer, so the signature cannot tell them apart. The "typ" claim
// keeps a custom token from passing as a session token and the other way round.
constexpr std::string_view kCustomKind = "custom";
constexpr std::string_view kSessionKind = "session";

bool validUid(const std::string& uid) {
  if (uid.empty() || uid.size() > EmbeddedAuthServer::kMaximumUidSize) return false;
  for (const char c : uid) {
    // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
    // signed and would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// A claim that is missing and one that is not a text both give none, so callers need a single
// test.
std::optional<std::string> textClaim(const Value& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> orNone(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Shared by all the checks in signInWithCustomToken, so the caller gets the same answer whichever
// one failed.
BackendError invalidCustomToken() {
  return backendError(auth_code::kInvalidCustomToken,
                      "The custom token is not valid or has expired.");
}

}  // namespace

EmbeddedAuthServer::EmbeddedAuthServer(const std::string& databasePath, AuthTokenSigner signer,
                                       Clock& clock)
    : m_signer(std::move(signer)),
      m_clock(clock),
      m_db(std::make_unique<SqliteDatabase>(databasePath)) {
  m_db->ensureSchema(kAuthSchemaVersion, kAuthCompatibleSchemaVersion, kAuthSchema);
}

EmbeddedAuthServer::~EmbeddedAuthServer() = default;

// Writes nothing to the database; the user's row is made when the token is used to sign in.
std::string EmbeddedAuthServer::createCustomToken(const std::string& uid) {
  if (!validUid(uid)) {
    throw backendError(backend_code::kInvalidArgument,
                       "A user id must have 1 to 128 characters without control characters.");
  }
  const std::int64_t now = m_clock.now().microsecondsSinceEpoch();
  Value claims = Value::object();
  claims["typ"] = kCustomKind;
  claims["uid"] = uid;
  claims["iat"] = now;
  claims["exp"] = now + kCustomTokenLifetime.count();
  return m_signer.sign(claims);
}

void EmbeddedAuthServer::setUserProfile(const AuthUser& user) {
  if (!validUid(user.uid)) {
    throw backendError(backend_code::kInvalidArgument,
                       "A user id must have 1 to 128 characters without control characters.");
  }
  // An absent name or e-mail is written as an empty text, so it clears a stored one rather than
  // keeping it.
  m_db->prepare(kUpsertUser)
      .bind(1, user.uid)
      .bind(2, user.displayName.value_or(std::string()))
      .bind(3, user.email.value_or(std::string()))
      .bind(4, m_clock.now().microsecondsSinceEpoch())
      .run();
}

std::optional<AuthUser> EmbeddedAuthServer::user(const std::string& uid) {
  auto select = m_db->prepare(kSelectUser);
  select.bind(1, uid);
  if (!select.step()) return std::nullopt;
  return AuthUser{uid, orNone(select.columnText(0)), orNone(select.columnText(1))};
}

AuthUser EmbeddedAuthServer::ensureUser(const std::string& uid) {
  // Inserting first and reading afterwards gives new and known users the same path, and a known
  // user's stored profile is what comes back.
  m_db->prepare(kInsertUser).bind(1, uid).bind(2, m_clock.now().microsecondsSinceEpoch()).run();
  return user(uid).value_or(AuthUser{uid, std::nullopt, std::nullopt});
}

AuthSession EmbeddedAuthServer::signInWithCustomToken(const std::string& token) {
  const std::optional<Value> claims = m_signer.verify(token);
  if (!claims || textClaim(*claims, "typ") != kCustomKind) throw invalidCustomToken();
  const std::optional<std::string> uid = textClaim(*claims, "uid");
  const auto expiry = claims->find("exp");
  if (!uid || !validUid(*uid) || expiry == claims->end()) throw invalidCustomToken();
  const std::optional<std::int64_t> expiresAt = integerValue(*expiry);
  // The end is exclusive: with exp = 1000, a clock at 999 is accepted and one at 1000 is refused.
  if (!expiresAt || m_clock.now().microsecondsSinceEpoch() >= *expiresAt) {
    throw invalidCustomToken();
  }

  const std::int64_t now = m_clock.now().microsecondsSinceEpoch();
  // The user row and the session row are committed together, before a token naming them is signed.
  SqliteTransaction transaction(*m_db);
  AuthUser signedIn = ensureUser(*uid);
  // 16 random bytes become 32 hexadecimal digits.
  const std::string sessionId = toHex(secureRandomBytes(16));
  m_db->prepare(kInsertSession).bind(1, sessionId).bind(2, *uid).bind(3, now).run();
  transaction.commit();

  return AuthSession{sessionToken(*uid, sessionId), std::move(signedIn)};
}

// Only signs; the caller must already have the session's row, since liveSession looks it up by
// "sid". Each call gives a full new lifetime counted from now.
std::string EmbeddedAuthServer::sessionToken(const std::string& uid, const std::string& sessionId) {
  const std::int64_t now = m_clock.now().microsecondsSinceEpoch();
  Value session = Value::object();
  session["typ"] = kSessionKind;
  session["uid"] = uid;
  session["sid"] = sessionId;
  session["iat"] = now;
  session["exp"] = now + kSessionTokenLifetime.count();
  return m_signer.sign(session);
}

// The signature is verified before any claim is read, and the database is asked last, only for a
// token that is otherwise good.
std::optional<std::pair<std::string, std::string>> EmbeddedAuthServer::liveSession(
    const std::string& token) {
  const std::optional<Value> claims = m_signer.verify(token);
  if (!claims || textClaim(*claims, "typ") != kSessionKind) return std::nullopt;
  const std::optional<std::string> uid = textClaim(*claims, "uid");
  const std::optional<std::string> sessionId = textClaim(*claims, "sid");
  if (!uid || !sessionId) return std::nullopt;
  // A token without an age limit (signed before tokens had one) counts as expired.
  const auto expiry = claims->find("exp");
  if (expiry == claims->end()) return std::nullopt;
  const std::optional<std::int64_t> expiresAt = integerValue(*expiry);
  if (!expiresAt || m_clock.now().microsecondsSinceEpoch() >= *expiresAt) return std::nullopt;
  auto select = m_db->prepare(kSelectSession);
  select.bind(1, *sessionId);
  // No row means the session was signed out. The row's user must also be the one the token names.
  if (!select.step() || select.columnText(0) != *uid) return std::nullopt;
  return std::make_pair(*uid, *sessionId);
}

// Renews a session by signing a fresh token for the same session id. The token passed in stays
// good until its own expiry, and a sign-out ends both because they share one row.
AuthSession EmbeddedAuthServer::resumeSession(const std::string& token) {
  const auto session = liveSession(token);
  if (!session) {
    throw backendError(auth_code::kUserTokenExpired,
                       "The sign-in has ended. Sign in again to continue.");
  }
  AuthUser user = ensureUser(session->first);
  return AuthSession{sessionToken(session->first, session->second), std::move(user)};
}

void EmbeddedAuthServer::signOut(const std::string& sessionToken) {
  // A token that is no longer live is ignored without an error, so signing out twice does no harm.
  const auto session = liveSession(sessionToken);
  if (session) m_db->prepare(kDeleteSession).bind(1, session->second).run();
}

std::optional<std::string> EmbeddedAuthServer::authenticate(
    const std::optional<std::string>& sessionToken) {
  const auto session = authenticateSession(sessionToken);
  if (!session) return std::nullopt;
  return session->first;
}

// A request without a token is anonymous and gives none, while a token that fails the check
// throws. A lapsed sign-in is thus reported and not quietly treated as anonymous. The pair holds
// the uid, then the session id.
std::optional<std::pair<std::string, std::string>> EmbeddedAuthServer::authenticateSession(
    const std::optional<std::string>& sessionToken) {
  if (!sessionToken) return std::nullopt;
  auto session = liveSession(*sessionToken);
  if (!session) {
    throw backendError(backend_code::kUnauthenticated,
                       "The request's sign-in is not valid. Sign in again.");
  }
  return session;
}

}  // namespace trevix
