/*
 * Carries the platform's brightness into the appearance provider and the resulting theme out to
 * the native window, by way of the provider's notification.
 */
#include "shell/launch/app_lifecycle_binding.h"

#include "platform/cache/agent_cache_maintenance.h"
#include "shell/navigation/appearance_provider.h"

namespace trevix {

AppLifecycleBinding::AppLifecycleBinding(Services services) : m_services(std::move(services)) {
  m_listener = m_services.appearance->addListener([this] { synchronizeNativeAppearance(); });
  // The listener hears only later changes, so the theme already in force is applied here.
  synchronizeNativeAppearance();
  if (m_services.maintenance) m_services.maintenance->start(m_services.canRunLocalWorker);
}

AppLifecycleBinding::~AppLifecycleBinding() {
  // The listener captures this, and the shared provider may outlive the binding.
  m_services.appearance->removeListener(m_listener);
  if (m_services.maintenance) m_services.maintenance->dispose();
}

void AppLifecycleBinding::updateSystemBrightness(bool dark) {
  m_services.appearance->updateSystemBrightness(dark);
}

void AppLifecycleBinding::synchronizeNativeAppearance() {
  m_services.native.synchronize(m_services.appearance->isDark());
}

}  // namespace trevix
