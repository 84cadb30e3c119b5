/*
 * Turns the backend client's user reports into idle or authenticated states and counts changes of
 * identity. Reports arrive through follow(), while the sign-in and sign-out coroutines publish
 * their own outcome after the client answers. Both routes pass through noteUser() and then
 * publish(), so the revision is already up to date when a listener hears of a state.
 */
#include "gateway/auth/auth_gateway_impl.h"

#include "base/async/launch.h"
#include "base/text.h"

#include <utility>

namespace trevix {

namespace {

// Lets a blank value count as missing, so a name of spaces does not hide the e-mail fallback.
std::optional<std::string> nonEmpty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> trimmedName(const AuthUser& user) {
  return user.displayName ? nonEmpty(text::trim(*user.displayName)) : std::nullopt;
}

std::optional<std::string> normalizedEmail(const AuthUser& user) {
  return user.email ? nonEmpty(text::toLower(text::trim(*user.email))) : std::nullopt;
}

// The user's name, else the part of the e-mail before the first "@".
std::optional<std::string> nameOrEmailLocalPart(const AuthUser& user) {
  if (auto name = trimmedName(user)) return name;
  if (!user.email) return std::nullopt;
  const std::string& email = *user.email;
  // Without an "@", find() gives npos and substr() keeps the whole text; an address starting with
  // "@" yields none. The letter case stays as it was.
  return nonEmpty(text::trim(email.substr(0, email.find('@'))));
}

GatewayAuthState authenticated(std::optional<std::string> name, std::optional<std::string> email) {
  return GatewayAuthState{GatewayAuthPhase::authenticated, std::move(name), std::move(email)};
}

}  // namespace

AuthGatewayImpl::AuthGatewayImpl(std::shared_ptr<Authentication> authentication)
    : m_authentication(std::move(authentication)) {}

AuthGatewayImpl::~AuthGatewayImpl() = default;

std::shared_ptr<AuthGatewayImpl> AuthGatewayImpl::create(
    std::shared_ptr<Authentication> authentication) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<AuthGatewayImpl> gateway(new AuthGatewayImpl(std::move(authentication)));
  // Published before listening, so that a sign-in reported at once comes after idle and is not
  // overwritten by it.
  gateway->publish(GatewayAuthState::idle());
  const std::weak_ptr<AuthGatewayImpl> weak = gateway;
  // The callback holds the gateway weakly; a strong pointer would make the gateway own itself
  // through m_following.
  gateway->m_following = gateway->m_authentication->authStateChanges().listen(
      [weak](const std::optional<AuthUser>& user) {
        if (auto self = weak.lock()) self->follow(user);
      });
  return gateway;
}

void AuthGatewayImpl::noteUser(const std::optional<AuthUser>& user) {
  std::optional<std::string> uid = user ? std::optional<std::string>(user->uid) : std::nullopt;
  // The same uid reported twice, as by follow() and then by the sign-in coroutine, raises the
  // revision only once.
  if (uid == m_uid) return;
  m_uid = std::move(uid);
  ++m_revision;
}

void AuthGatewayImpl::follow(const std::optional<AuthUser>& user) {
  noteUser(user);
  if (m_disposed) return;
  if (user) {
    // Every report of a user publishes, also when nothing changed; no e-mail fallback here.
    publish(authenticated(trimmedName(*user), normalizedEmail(*user)));
  } else if (m_state.isAuthenticated()) {
    publish(GatewayAuthState::idle());
  }
}

void AuthGatewayImpl::publish(GatewayAuthState state) {
  // Set before the stream is told, so a listener that asks currentState() sees the new state. It
  // is set even when the stream is closed.
  m_state = state;
  if (!m_states.isClosed()) m_states.add(std::move(state));
}

std::optional<AuthUser> AuthGatewayImpl::currentUser() const {
  return m_authentication->currentUser();
}

Stream<GatewayAuthState> AuthGatewayImpl::observeState() {
  // A replaying stream hands each new listener the last published state, which is the current
  // one: every state is published through it.
  return m_states.stream();
}

QCoro::Task<void> AuthGatewayImpl::signInWithCustomToken(std::string token) {
  const auto guard = weakGuard(this);
  // The coroutine's own reference keeps the client alive during the call, even if the gateway is
  // released meanwhile.
  std::shared_ptr<Authentication> authentication = guard.check()->m_authentication;
  QCoro::Task<AuthUser> signingIn = authentication->signInWithCustomToken(std::move(token));
  const AuthUser user = co_await std::move(signingIn);
  // From here only self may be used, because the gateway may have gone during the wait.
  auto self = guard.lock();
  if (!self) co_return;
  self->noteUser(user);
  self->publish(authenticated(nameOrEmailLocalPart(user), normalizedEmail(user)));
}

QCoro::Task<void> AuthGatewayImpl::signOut() {
  const auto guard = weakGuard(this);
  std::shared_ptr<Authentication> authentication = guard.check()->m_authentication;
  co_await authentication->signOut();
  auto self = guard.lock();
  if (!self) co_return;
  self->noteUser(std::nullopt);
  self->publish(GatewayAuthState::idle());
}

void AuthGatewayImpl::dispose() {
  if (m_disposed) return;
  // Set first, so a nested call made while cancelling or closing returns at once.
  m_disposed = true;
  m_following.cancel();
  m_states.close();
}

}  // namespace trevix
