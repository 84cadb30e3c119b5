/*
 * Forwards project selection to the navigation provider; clearing goes through the same provider
 * call, as a forced selection of the empty id.
 */
#include "shell/adapters/project_navigation_adapter.h"

namespace trevix {

QCoro::Task<void> ProjectNavigationAdapter::selectProject(std::string projectId, bool force,
                                                          bool userInitiated) {
  return m_navigation->selectProject(std::move(projectId),
                                     {.force = force, .userInitiated = userInitiated});
}

QCoro::Task<void> ProjectNavigationAdapter::clearProjectSelection() {
  return m_navigation->selectProject(std::string(), {.force = true});
}

}  // namespace trevix
