/*
 * Turns the gateway's current user and the bootstrap's launch values into one status and tells
 * listeners when it changes. Gateway events, the end of a preparation and the release of the
 * profile step all lead to reconcileAuthentication, which picks authentication, setup or
 * workspace. prepareAuthentication runs the bootstrap's initialize in a coroutine and gives
 * callers for the same uid one shared future. The confirm methods set the status directly and let
 * the bootstrap store it in the background.
 */
#include "shell/auth/auth_session_provider_impl.h"

#include "base/async/launch.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/auth/auth_gateway.h"
#include "shell/auth/auth_bootstrap.h"

#include <utility>

namespace trevix {

AuthSessionProviderImpl::AuthSessionProviderImpl(std::shared_ptr<AuthGateway> gateway,
                                                 std::shared_ptr<AuthBootstrap> bootstrap,
                                                 std::shared_ptr<DebugLog> log)
    : m_gateway(std::move(gateway)), m_bootstrap(std::move(bootstrap)), m_log(std::move(log)) {}

AuthSessionProviderImpl::~AuthSessionProviderImpl() = default;

std::shared_ptr<AuthSessionProviderImpl> AuthSessionProviderImpl::create(
    std::shared_ptr<AuthGateway> gateway, std::shared_ptr<AuthBootstrap> bootstrap,
    std::shared_ptr<DebugLog> log) {
  std::shared_ptr<AuthSessionProviderImpl> provider(
      new AuthSessionProviderImpl(std::move(gateway), std::move(bootstrap), std::move(log)));
  provider->reconcileAuthentication();
  // The callback holds the provider weakly, because the provider itself holds the subscription.
  const std::weak_ptr<AuthSessionProviderImpl> weak = provider;
  // The state stream replays the current state first; only the event matters, not its content.
  provider->m_subscription = provider->m_gateway->observeState().listen([weak](const auto&) {
    if (auto self = weak.lock(); self && !self->m_disposed) self->reconcileAuthentication();
  });
  return provider;
}

std::optional<std::string> AuthSessionProviderImpl::currentUid() const {
  const auto user = m_gateway->currentUser();
  if (!user) return std::nullopt;
  return user->uid;
}

// Asks the gateway each time, so a sign-out shows at once, even before m_status has been
// reconciled.
AuthStatus AuthSessionProviderImpl::state() const {
  return m_gateway->currentUser() ? m_status : AuthStatus::authentication;
}

void AuthSessionProviderImpl::notifySafely() {
  if (!m_disposed) notifyListeners();
}

void AuthSessionProviderImpl::setStatus(AuthStatus status) {
  if (status == m_status || m_disposed) return;
  m_status = status;
  notifyListeners();
}

void AuthSessionProviderImpl::reconcileAuthentication() {
  const std::optional<std::string> uid = currentUid();
  if (!uid) {
    m_holdingProfileStep = false;
    m_accountId.reset();
    m_preparedAccountId.reset();
    m_preparingAccountId.reset();
    // Dropping the future detaches a preparation still running; the next sign-in starts its own
    // instead of joining it.
    m_preparation = Future<bool>();
    setStatus(AuthStatus::authentication);
    return;
  }
  const bool accountChanged = m_accountId != *uid;
  m_accountId = *uid;
  // While held, the account is tracked but the status stays; releaseProfileStep reconciles again
  // and catches up.
  if (m_holdingProfileStep) return;
  const AuthStatus before = m_status;
  setStatus(m_bootstrap->hasSetupFor(*uid) ? AuthStatus::workspace : AuthStatus::setup);
  // setStatus has already notified if the status changed. Switching between two accounts that both
  // have a workspace leaves it equal, so that change is announced here.
  if (accountChanged && m_status == before) notifySafely();
}

Future<bool> AuthSessionProviderImpl::prepareAuthentication() {
  const std::optional<std::string> uid = currentUid();
  if (m_disposed || !uid) return Future<bool>::ready(false);
  if (m_preparedAccountId == *uid) return Future<bool>::ready(true);
  if (m_preparation.isValid() && m_preparingAccountId == *uid) return m_preparation;
  m_preparingAccountId = *uid;
  m_preparationFailure = nullptr;
  Completer<bool> completer;
  m_preparation = completer.future();
  // A local copy, because m_preparation can be reset before the return, by a coroutine that
  // finishes without waiting or by a listener that reconciles a sign-out.
  Future<bool> preparation = m_preparation;
  notifyListeners();
  launch(completeSessionPreparation(*uid, std::move(completer)), "prepare the sign-in");
  return preparation;
}

QCoro::Task<void> AuthSessionProviderImpl::completeSessionPreparation(std::string uid,
                                                                      Completer<bool> completer) {
  const auto guard = weakGuard(this);
  const Future<bool> own = completer.future();
  std::shared_ptr<AuthBootstrap> bootstrap = guard.check()->m_bootstrap;
  bool result = false;
  std::exception_ptr failure;
  try {
    QCoro::Task<void> initializing = bootstrap->initialize(uid);
    co_await std::move(initializing);
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (self) {
    // The user may have changed during the wait; then the result is false and a failure is neither
    // kept nor logged.
    const bool stillSignedIn = self->currentUid() == uid;
    if (failure) {
      if (stillSignedIn) {
        self->m_preparationFailure = failure;
        if (self->m_log) self->m_log->failure("Trevix Rivu sign-in preparation failed", failure);
      }
    } else if (stillSignedIn) {
      self->m_preparedAccountId = uid;
      result = true;
    }
    // Example: u1 is preparing when u2 signs in and starts its own preparation; the end of u1's
    // must leave u2's future in place.
    if (self->m_preparation == own) self->m_preparation = Future<bool>();
  }
  completer.tryComplete(result);
  if (self && !self->m_disposed) {
    self->reconcileAuthentication();
    // Needed even when reconciling changed no status, since listeners also have to learn that the
    // preparation ended.
    self->notifyListeners();
  }
}

void AuthSessionProviderImpl::releaseProfileStep() {
  if (!m_holdingProfileStep) return;
  // Cleared first, as reconcileAuthentication returns early while the hold is set.
  m_holdingProfileStep = false;
  reconcileAuthentication();
}

void AuthSessionProviderImpl::rememberOrganization(std::string organizationId) {
  if (!m_accountId) return;
  // Read before the launch below, which changes the remembered value at once. With org1
  // remembered, a new " org1 " trims to the same text and notifies nobody.
  const std::optional<std::string> previous = m_bootstrap->organizationIdFor(*m_accountId);
  const std::string trimmed = text::trim(organizationId);
  launch(m_bootstrap->rememberOrganization(*m_accountId, std::move(organizationId)),
         "remember the account's organization");
  if (previous != trimmed) notifySafely();
}

void AuthSessionProviderImpl::confirmSetupRequired() {
  if (!m_accountId) return;
  setStatus(AuthStatus::setup);
  launch(m_bootstrap->rememberSetup(*m_accountId), "remember that the account needs setup");
}

void AuthSessionProviderImpl::confirmWorkspaceAvailable() {
  if (!m_accountId) return;
  setStatus(AuthStatus::workspace);
  launch(m_bootstrap->rememberWorkspace(*m_accountId), "remember the account's workspace");
}

void AuthSessionProviderImpl::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  m_subscription.cancel();
  Listenable::dispose();
}

}  // namespace trevix
