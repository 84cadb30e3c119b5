#pragma once

// How a feature selects the workspace's project. The shell's adapter forwards to the navigation
// provider; it owns nothing and is never disposed. Runs on the engine's event loop.

#include "shell/navigation/navigation_provider.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

class ProjectNavigation {
 public:
  virtual ~ProjectNavigation() = default;
  virtual QCoro::Task<void> selectProject(std::string projectId, bool force = false,
                                          bool userInitiated = false) = 0;
  virtual QCoro::Task<void> clearProjectSelection() = 0;
  // The selected id, its generations and the change notification.
  virtual NavigationProvider& navigation() const = 0;
};

class ProjectNavigationAdapter final : public ProjectNavigation {
 public:
  explicit ProjectNavigationAdapter(std::shared_ptr<NavigationProvider> navigation)
      : m_navigation(std::move(navigation)) {}

  QCoro::Task<void> selectProject(std::string projectId, bool force = false,
                                  bool userInitiated = false) override;
  QCoro::Task<void> clearProjectSelection() override;
  NavigationProvider& navigation() const override { return *m_navigation; }

 private:
  std::shared_ptr<NavigationProvider> m_navigation;
};

}  // namespace trevix
