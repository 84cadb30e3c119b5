#include "shell/launch/launch_surface.h"

#include "base/async/launch.h"
#include "shell/auth/auth_session_provider.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/features/project_setup_provider.h"
#include "shell/hosts/hosts_provider.h"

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
  m_scope->addListener([this] { recompute(); });
  m_sessionListener = m_services.session->addListener([this] { synchronize(); });
  synchronize();
}

std::exception_ptr LaunchSurface::failure() const {
  const auto& provider = m_scope->provider();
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
  m_scope->show(std::move(accountId));
  recompute();
}

void LaunchSurface::followBindings() {
  const std::shared_ptr<AppAccountBindings> bindings = this->bindings();
  if (bindings && bindings == m_followed.lock()) return;
  if (const auto hosts = m_followedHosts.lock()) hosts->removeListener(m_hostsListener);
  if (const auto setup = m_followedSetup.lock()) setup->removeListener(m_setupListener);
  m_followed = bindings;
  m_followedHosts.reset();
  m_followedSetup.reset();
  if (!bindings) return;
  m_followedHosts = bindings->hosts();
  m_followedSetup = bindings->setup();
  m_hostsListener = bindings->hosts()->addListener([this] { recompute(); });
  m_setupListener = bindings->setup()->addListener([this] { recompute(); });
}

void LaunchSurface::recompute() {
  if (m_disposed) return;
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

QCoro::Task<void> LaunchSurface::signOut() {
  std::function<QCoro::Task<void>()> signOut;
  {
    if (m_disposed || !m_services.signOut) co_return;
    signOut = m_services.signOut;
  }
  co_await signOut();
}

void LaunchSurface::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  m_services.session->removeListener(m_sessionListener);
  if (const auto hosts = m_followedHosts.lock()) hosts->removeListener(m_hostsListener);
  if (const auto setup = m_followedSetup.lock()) setup->removeListener(m_setupListener);
  m_scope->dispose();
  Listenable::dispose();
}

}  // namespace trevix
