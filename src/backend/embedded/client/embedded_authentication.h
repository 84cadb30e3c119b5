#pragma once

// The client side of the embedded sign-in, one per engine: the current user, the stream of
// sign-in states and the session token that accompanies the engine's requests. The session can
// be kept in an owner-only file, from which it is restored (and checked with the server) when
// the client starts. The server renews a session's token on request, and tokens have an age
// limit: a running client renews its token once it is a day old (checked every hour on the
// Clock), so an application that runs for weeks stays signed in. A token that the server refuses
// when the link presents it again after a drop signs the client out. Runs on the event loop.
//
// Lifetime: owned through std::shared_ptr by the Backend; the work it launches (restoring the
// kept sign-in, renewing the token, ending sessions on the server) keeps a WeakGuard and ends
// quietly when the client is gone; its timer goes with it. A sign-in that the caller awaits fails
// "cancelled" when the client goes first.

#include "backend/api/authentication.h"
#include "base/async/launch.h"
#include "base/time.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class ServiceTransport;
class Timer;

class EmbeddedAuthentication final : public Authentication,
                                     public std::enable_shared_from_this<EmbeddedAuthentication> {
 public:
  // Well inside the server's token lifetime, so that a client offline for a while still renews.
  static constexpr Duration kRenewalAge = std::chrono::hours(24);
  static constexpr Duration kRenewalCheckInterval = std::chrono::hours(1);

  // `sessionFile` keeps the sign-in across restarts; none keeps it in memory only. The clock
  // must outlive the client.
  // `continuedSession`, without a session file, is another client's sign-in that this one goes
  // on with (another engine of this process): it is never ended from here, a sign-out only
  // forgets it.
  static std::shared_ptr<EmbeddedAuthentication> create(
      std::shared_ptr<ServiceTransport> transport, std::optional<std::filesystem::path> sessionFile,
      Clock& clock, std::optional<std::string> continuedSession = std::nullopt);
  ~EmbeddedAuthentication() override;

  std::optional<AuthUser> currentUser() const override { return m_user; }
  Stream<std::optional<AuthUser>> authStateChanges() const override;
  QCoro::Task<AuthUser> signInWithCustomToken(std::string token) override;
  QCoro::Task<void> signOut() override;

  // The token the engine's requests carry; none while signed out.
  const std::optional<std::string>& sessionToken() const { return m_session; }
  // Told of every new token (a renewal too) and of its end, before the state that follows it.
  void onSessionChanged(std::function<void(const std::optional<std::string>&)> listener) {
    m_sessionChanged = std::move(listener);
  }

 private:
  EmbeddedAuthentication(std::shared_ptr<ServiceTransport> transport,
                         std::optional<std::filesystem::path> sessionFile, Clock& clock);
  QCoro::Task<void> restore();
  void adopt(std::string sessionToken);
  void checkRenewal();
  QCoro::Task<void> renew(std::string sessionToken);
  void publish(std::optional<AuthUser> user);
  void forget();
  void sessionRefused(const std::string& token);

  std::shared_ptr<ServiceTransport> m_transport;
  std::optional<std::filesystem::path> m_sessionFile;
  std::optional<std::string> m_continuedSession;
  std::optional<std::string> m_session;
  // The session is another client's (continued): ending it is that client's business.
  bool m_sharesSession = false;
  std::function<void(const std::optional<std::string>&)> m_sessionChanged;
  Clock& m_clock;
  std::unique_ptr<Timer> m_renewalCheck;
  Instant m_sessionSince;
  bool m_renewing = false;
  std::optional<AuthUser> m_user;
  bool m_reported = false;
  StreamController<std::optional<AuthUser>> m_states{StreamKind::ReplayLast};
  // A sign-in or sign-out while the kept session is checked wins over the check.
  Generation m_generation;
};

}  // namespace trevix
