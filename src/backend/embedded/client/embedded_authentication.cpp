#include "backend/embedded/client/embedded_authentication.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/shared/owner_only_file.h"
#include "backend/embedded/shared/service_transport.h"
#include "base/async/post.h"
#include "base/clock.h"

#include <utility>

namespace trevix {

namespace {

BackendError disposedError() {
  return backendError(backend_code::kCancelled, "The sign-in client was closed.");
}

}  // namespace

std::shared_ptr<EmbeddedAuthentication> EmbeddedAuthentication::create(
    std::shared_ptr<ServiceTransport> transport, std::optional<std::filesystem::path> sessionFile,
    Clock& clock, std::optional<std::string> continuedSession) {
  std::shared_ptr<EmbeddedAuthentication> client(
      new EmbeddedAuthentication(std::move(transport), std::move(sessionFile), clock));
  if (!client->m_sessionFile) client->m_continuedSession = std::move(continuedSession);
  launch(client->restore(), "restore the kept sign-in");
  client->m_transport->setSessionRefusedListener(
      [guard = weakGuard(client.get())](const std::string& token) {
        if (const auto self = guard.lock()) self->sessionRefused(token);
      });
  // Checked often on the wall clock rather than timed once: a machine that sleeps does not move
  // a long timer on.
  client->m_renewalCheck = clock.periodic(kRenewalCheckInterval, [guard = weakGuard(client.get())] {
    if (const auto self = guard.lock()) self->checkRenewal();
  });
  return client;
}

EmbeddedAuthentication::EmbeddedAuthentication(std::shared_ptr<ServiceTransport> transport,
                                               std::optional<std::filesystem::path> sessionFile,
                                               Clock& clock)
    : m_transport(std::move(transport)), m_sessionFile(std::move(sessionFile)), m_clock(clock) {}

EmbeddedAuthentication::~EmbeddedAuthentication() {
  m_transport->setSessionRefusedListener(nullptr);
}

// Ended on the server while the link was down (signed out elsewhere, revoked, too old): the client
// is signed out too, as by signOut(), with nothing left to end on the server.
void EmbeddedAuthentication::sessionRefused(const std::string& token) {
  if (m_session != token) return;
  m_generation.next();
  forget();
  publish(std::nullopt);
}

Stream<std::optional<AuthUser>> EmbeddedAuthentication::authStateChanges() const {
  return m_states.stream();
}

void EmbeddedAuthentication::publish(std::optional<AuthUser> user) {
  m_user = user;
  m_reported = true;
  if (!m_states.isClosed()) m_states.add(std::move(user));
}

void EmbeddedAuthentication::forget() {
  m_session.reset();
  if (m_sessionChanged) m_sessionChanged(m_session);
  if (m_sessionFile) removeOwnerOnlyFile(*m_sessionFile);
}

void EmbeddedAuthentication::adopt(std::string sessionToken) {
  m_session = std::move(sessionToken);
  m_sessionSince = m_clock.now();
  if (m_sessionChanged) m_sessionChanged(m_session);
}

void EmbeddedAuthentication::checkRenewal() {
  if (!m_session || m_renewing || m_clock.now() - m_sessionSince < kRenewalAge) return;
  m_renewing = true;
  launch(renew(*m_session), "renew the sign-in");
}

QCoro::Task<void> EmbeddedAuthentication::renew(std::string sessionToken) {
  const auto guard = weakGuard(this);
  const Generation::Value generation = m_generation.current();
  std::shared_ptr<ServiceTransport> transport = m_transport;
  std::optional<AuthSession> renewed;
  bool ended = false;
  std::exception_ptr failure;
  try {
    QCoro::Task<AuthSession> resuming = transport->resumeSession(sessionToken);
    renewed = co_await std::move(resuming);
  } catch (const BackendError& error) {
    ended = error.code() == auth_code::kUserTokenExpired;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  self->m_renewing = false;
  // A sign-in or sign-out meanwhile decides the session.
  if (!self->m_generation.isCurrent(generation) || self->m_session != sessionToken) co_return;
  if (ended) {
    // Ended on the server (signed out elsewhere, or too old): the client is signed out too.
    self->m_generation.next();
    self->forget();
    self->publish(std::nullopt);
    co_return;
  }
  // Anything else is tried again at a later check, while the token still works.
  if (!renewed) std::rethrow_exception(failure);
  self->adopt(renewed->sessionToken);
  if (renewed->user != self->m_user) self->publish(std::move(renewed->user));
  if (self->m_sessionFile) writeOwnerOnlyFile(*self->m_sessionFile, renewed->sessionToken);
}

QCoro::Task<void> EmbeddedAuthentication::restore() {
  const auto guard = weakGuard(this);
  const Generation::Value generation = m_generation.current();
  co_await afterCurrentEvent();
  std::optional<std::string> kept;
  std::shared_ptr<ServiceTransport> transport;
  {
    auto self = guard.lock();
    if (!self) co_return;
    if (self->m_continuedSession) {
      kept = self->m_continuedSession;
    } else if (self->m_sessionFile) {
      try {
        kept = readOwnerOnlyFile(*self->m_sessionFile);
      } catch (...) {
        // A kept session that cannot be trusted is not used; the user signs in again.
        if (self->m_generation.isCurrent(generation)) self->publish(std::nullopt);
        throw;
      }
    }
    transport = self->m_transport;
    if (!kept || kept->empty()) {
      if (self->m_generation.isCurrent(generation)) self->publish(std::nullopt);
      co_return;
    }
  }
  std::optional<AuthSession> resumed;
  bool ended = false;
  try {
    QCoro::Task<AuthSession> resuming = transport->resumeSession(*kept);
    resumed = co_await std::move(resuming);
  } catch (const BackendError& error) {
    ended = error.code() == auth_code::kUserTokenExpired;
  } catch (...) {
    // Not confirmed: signed out for now, the kept session stays for the next start.
  }
  auto self = guard.lock();
  if (!self || !self->m_generation.isCurrent(generation)) co_return;
  if (ended) self->forget();
  if (!resumed) {
    self->publish(std::nullopt);
    co_return;
  }
  // The renewed token replaces the kept one, so the sign-in lasts while the client is used.
  // When it cannot be kept, the old one still works until its own expiry and the failure goes to
  // the log; this start stays signed in either way.
  self->adopt(resumed->sessionToken);
  self->m_sharesSession = self->m_continuedSession.has_value();
  self->publish(std::move(resumed->user));
  if (self->m_sessionFile) writeOwnerOnlyFile(*self->m_sessionFile, resumed->sessionToken);
}

QCoro::Task<AuthUser> EmbeddedAuthentication::signInWithCustomToken(std::string token) {
  const auto guard = weakGuard(this);
  auto transport = m_transport;
  QCoro::Task<AuthSession> signingIn = transport->signInWithCustomToken(std::move(token));
  AuthSession session = co_await std::move(signingIn);
  auto self = guard.lock();
  if (!self) {
    launch(transport->signOut(session.sessionToken), "end an abandoned sign-in");
    throw disposedError();
  }
  if (self->m_sessionFile) {
    try {
      writeOwnerOnlyFile(*self->m_sessionFile, session.sessionToken);
    } catch (...) {
      launch(transport->signOut(session.sessionToken), "end a sign-in that could not be kept");
      throw;
    }
  }
  if (self->m_session && !self->m_sharesSession) {
    launch(transport->signOut(*self->m_session), "end the previous sign-in");
  }
  self->m_sharesSession = false;
  self->m_generation.next();
  self->adopt(session.sessionToken);
  self->publish(session.user);
  co_return session.user;
}

QCoro::Task<void> EmbeddedAuthentication::signOut() {
  m_generation.next();
  const std::optional<std::string> ended = std::exchange(m_session, std::nullopt);
  if (m_user || !m_reported) publish(std::nullopt);
  // The local sign-out never waits for the server, which forgets the session afterwards.
  if (ended && !std::exchange(m_sharesSession, false)) {
    launch(m_transport->signOut(*ended), "end the sign-in on the backend");
  }
  if (m_sessionFile) removeOwnerOnlyFile(*m_sessionFile);
  co_return;
}

}  // namespace trevix
