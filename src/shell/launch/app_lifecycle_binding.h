#pragma once

// Ties the window's long-lived services to its life: keeps the appearance provider on the
// platform's brightness, the native window background on the effective theme (the user's toggle
// included), and runs the host's cache maintenance in a process that may run local work.
//
// Lifetime: owned by the window's root for the life of the window; destroying it stops listening
// to the provider and disposes the maintenance. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "shell/startup/native_appearance.h"

#include <memory>

namespace trevix {

class AgentCacheMaintenance;
class AppearanceProvider;

class AppLifecycleBinding {
 public:
  struct Services {
    std::shared_ptr<AppearanceProvider> appearance;
    NativeAppearance native;
    // None: no maintenance at all.
    std::shared_ptr<AgentCacheMaintenance> maintenance{};
    bool canRunLocalWorker = false;
  };

  explicit AppLifecycleBinding(Services services);
  ~AppLifecycleBinding();
  AppLifecycleBinding(const AppLifecycleBinding&) = delete;
  AppLifecycleBinding& operator=(const AppLifecycleBinding&) = delete;

  // The platform's brightness, as it is now; the provider ignores a value it already has.
  void updateSystemBrightness(bool dark);

 private:
  void synchronizeNativeAppearance();

  Services m_services;
  Listenable::ListenerId m_listener = 0;
};

}  // namespace trevix
