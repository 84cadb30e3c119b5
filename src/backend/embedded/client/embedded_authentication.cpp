#include "backend/embedded/client/embedded_authentication.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/shared/owner_only_file.h"
#include "backend/embedded/shared/service_transport.h"
#include "base/async/post.h"

#include <utility>

namespace trevix {

namespace {

BackendError disposedError() {
  return backendError(backend_code::kCancelled, "The sign-in client was closed.");
}

}  // namespace

std::shared_ptr<EmbeddedAuthentication> EmbeddedAuthentication::create(
    std::shared_ptr<ServiceTransport> transport, std::optional<std::filesystem::path> sessionFile) {
  std::shared_ptr<EmbeddedAuthentication> client(
      new EmbeddedAuthentication(std::move(transport), std::move(sessionFile)));
  launch(client->restore(), "restore the kept sign-in");
  return client;
}

EmbeddedAuthentication::EmbeddedAuthentication(std::shared_ptr<ServiceTransport> transport,
                                               std::optional<std::filesystem::path> sessionFile)
    : m_transport(std::move(transport)), m_sessionFile(std::move(sessionFile)) {}

EmbeddedAuthentication::~EmbeddedAuthentication() = default;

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
  if (m_sessionFile) removeOwnerOnlyFile(*m_sessionFile);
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
    if (self->m_sessionFile) {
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
  std::optional<AuthUser> user;
  bool ended = false;
  try {
    QCoro::Task<AuthUser> resumed = transport->resumeSession(*kept);
    user = co_await std::move(resumed);
  } catch (const BackendError& error) {
    ended = error.code() == auth_code::kUserTokenExpired;
  } catch (...) {
    // Not confirmed: signed out for now, the kept session stays for the next start.
  }
  auto self = guard.lock();
  if (!self || !self->m_generation.isCurrent(generation)) co_return;
  if (user) self->m_session = kept;
  self->publish(std::move(user));
  if (ended) self->forget();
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
  if (self->m_session) launch(transport->signOut(*self->m_session), "end the previous sign-in");
  self->m_generation.next();
  self->m_session = session.sessionToken;
  self->publish(session.user);
  co_return session.user;
}

QCoro::Task<void> EmbeddedAuthentication::signOut() {
  m_generation.next();
  const std::optional<std::string> ended = std::exchange(m_session, std::nullopt);
  if (m_user || !m_reported) publish(std::nullopt);
  // The local sign-out never waits for the server, which forgets the session afterwards.
  if (ended) launch(m_transport->signOut(*ended), "end the sign-in on the backend");
  if (m_sessionFile) removeOwnerOnlyFile(*m_sessionFile);
  co_return;
}

}  // namespace trevix
