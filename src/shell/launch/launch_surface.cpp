/*
 * Turns session, account and feature notifications into one current screen. A session change runs
 * synchronize(), which moves the account scope to the present id; scope and feature changes go
 * straight to recompute(). That first brings the features in line with the bindings, then derives
 * the screen and notifies. Once disposed, these steps return at once, so a late notification
 * changes nothing.
 */
#include "shell/launch/launch_surface.h"

#include "base/async/launch.h"
#include "shell/auth/auth_session_provider.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/features/project_setup_provider.h"
#include "shell/hosts/hosts_provider.h"
#include "shell/launch/account_features.h"

namespace trevix {

std::shared_ptr<LaunchSurface> LaunchSurface::create(Services services) {
  std::shared_ptr<LaunchSurface> surface(new LaunchSurface(std::move(services)));
  surface->start();
  return surface;
}

LaunchSurface::LaunchSurface(Services services) : m_services(std::move(services)) {
  m_scope = std::make_unique<AccountScope>(m_services.graph);
}

LaunchSurface::~LaunchSurface() {
  dispose();
}

void LaunchSurface::start() {
  // The listener id is not kept, because the surface owns the scope and disposes it itself.
  m_scope->addListener([this] { recompute(); });
  m_sessionListener = m_services.session->addListener([this] { synchronize(); });
  synchronize();
}

std::exception_ptr LaunchSurface::failure() const {
  const auto& provider = m_scope->provider();
  // A provider that has bindings reports no failure here, which matches the order of the tests in
  // launchScreenOf.
  return provider && !provider->bindings() ? provider->failure() : nullptr;
}

std::shared_ptr<AppAccountBindings> LaunchSurface::bindings() const {
  const auto& provider = m_scope->provider();
  return provider ? provider->bindings() : nullptr;
}

void LaunchSurface::synchronize() {
  if (m_disposed) return;
  std::optional<std::string> accountId;
  if (m_services.session->state() != AuthStatus::authentication) {
    try {
      accountId = m_services.currentAccountId();
    } catch (...) {
      // Signed out between the session's decision and now: its next notification follows.
    }
  }
  // After a throw the id is absent: the scope drops its provider, and with no bindings and no
  // failure the screen is `loading` until the session notifies again.
  m_scope->show(std::move(accountId));
  // show() is silent when the id stays the same, yet the session's state may have changed, so the
  // screen is derived again here.
  recompute();
}

void LaunchSurface::followBindings() {
  const std::shared_ptr<AppAccountBindings> bindings = this->bindings();
  // Compared by identity: a retry for the same account yields a new graph and so needs new
  // features.
  if (m_features && bindings == m_features->bindings()) return;
  if (!m_features && !bindings) return;
  // The previous account's features go first: the graph they hold is already disposed.
  if (m_features) {
    m_features->removeListener(m_featuresListener);
    m_features->dispose();
    m_features.reset();
  }
  if (!bindings) return;
  m_features = std::make_shared<AccountFeatures>(bindings, m_services.applicationStates);
  m_featuresListener = m_features->addListener([this] { recompute(); });
}

void LaunchSurface::recompute() {
  if (m_disposed) return;
  // Runs before the notification, so listeners find features that belong to the bindings they
  // read.
  followBindings();
  const std::shared_ptr<AppAccountBindings> bindings = this->bindings();
  const auto& provider = m_scope->provider();
  m_screen = launchScreenOf({
      .state = m_services.session->state(),
      .hasBindings = bindings != nullptr,
      .hasFailure = provider && provider->failure() != nullptr,
      .needsHostChoice = bindings && bindings->hosts()->needsChoice(),
      .hasBackendProject = bindings && bindings->setup()->project().has_value(),
  });
  // Views read more than the screen (the hosts' state, the failure), so every change is told.
  notifyListeners();
}

void LaunchSurface::retry() {
  if (m_disposed) return;
  m_scope->retry();
}

std::function<QCoro::Task<void>()> LaunchSurface::clearAccountCacheOf(
    std::string accountId) const {
  if (!m_services.clearAccountCache) return {};
  return [clear = m_services.clearAccountCache, accountId = std::move(accountId)] {
    return clear(accountId);
  };
}

QCoro::Task<void> LaunchSurface::signOut() {
  std::function<QCoro::Task<void>()> signOut;
  std::function<QCoro::Task<void>()> clear;
  {
    if (m_disposed || !m_services.signOut) co_return;
    // Both functions are copied into the coroutine before it suspends; nothing after the wait
    // touches the surface, which may be gone by then.
    signOut = m_services.signOut;
    if (const std::optional<std::string>& shown = m_scope->accountId()) {
      clear = clearAccountCacheOf(*shown);
    }
  }
  co_await signOut();
  // Signed out: what the device kept of the account goes, whether or not the surface stays.
  if (clear) co_await clear();
}

void LaunchSurface::dispose() {
  if (m_disposed) return;
  // Set before anything is torn down, so a notification raised by the steps below finds
  // recompute() closed.
  m_disposed = true;
  m_services.session->removeListener(m_sessionListener);
  if (m_features) m_features->dispose();
  m_scope->dispose();
  Listenable::dispose();
}

}  // namespace trevix
