/*
 * Keeps the selected project, one right tab shared by all projects, and per project the activity
 * signatures and the unseen marks derived from them. Selecting a project changes the state and
 * notifies before the asynchronous bind starts. Activity reports are compared with the stored
 * signatures to mark tabs that are out of sight; choosing a tab clears its mark for the selected
 * project only.
 */
#include "shell/navigation/navigation_provider.h"

#include <utility>

namespace trevix {

namespace {

// The only scope the workspace stores a right tab under.
const std::string kWorkspaceScope = "workspace";

// Absent and empty signatures differ here, so a tab whose signature appears or disappears counts
// as changed.
std::optional<std::string> signatureOf(const std::map<RightTab, std::string>& signatures,
                                       RightTab tab) {
  const auto it = signatures.find(tab);
  if (it == signatures.end()) return std::nullopt;
  return it->second;
}

}  // namespace

NavigationProviderImpl::NavigationProviderImpl(std::string selectedProjectId,
                                               BindProject bindProject)
    : m_selectedProjectId(std::move(selectedProjectId)), m_bindProject(std::move(bindProject)) {}

QCoro::Task<void> NavigationProviderImpl::selectProject(std::string projectId,
                                                        SelectProjectOptions options) {
  // Counted before the early return: choosing the current project again without force raises this
  // counter but not m_selectionGeneration.
  if (options.userInitiated) ++m_userSelectionGeneration;
  if (!options.force && projectId == m_selectedProjectId) co_return;
  m_selectedProjectId = projectId;
  ++m_selectionGeneration;
  notifyListeners();
  // A copy: the bind keeps running even if this provider is disposed meanwhile.
  const BindProject bind = m_bindProject;
  auto binding = bind(std::move(projectId));
  co_await std::move(binding);
}

RightTab NavigationProviderImpl::rightTab() const {
  const auto it = m_rightTabByScope.find(kWorkspaceScope);
  return it == m_rightTabByScope.end() ? RightTab::work : it->second;
}

void NavigationProviderImpl::selectRightTab(RightTab tab) {
  m_rightTabByScope[kWorkspaceScope] = tab;
  const auto unseen = m_unseenByProject.find(m_selectedProjectId);
  if (unseen != m_unseenByProject.end()) unseen->second.erase(tab);
  notifyListeners();
}

std::set<RightTab> NavigationProviderImpl::unseenRightTabs() const {
  const auto it = m_unseenByProject.find(m_selectedProjectId);
  return it == m_unseenByProject.end() ? std::set<RightTab>{} : it->second;
}

void NavigationProviderImpl::synchronizeRightTabActivity(const RightTabActivity& activity) {
  if (m_selectedProjectId.empty() || !activity.projectReady) return;
  const std::string& project = m_selectedProjectId;
  const auto stored = m_signaturesByProject.find(project);
  // Must be compared before the next line overwrites m_lastSynchronizedProject.
  const bool projectChanged = m_lastSynchronizedProject != project;
  m_lastSynchronizedProject = project;

  std::set<RightTab>& unseen = m_unseenByProject[project];
  if (!activity.previewAvailable) unseen.erase(RightTab::preview);

  // The first report of a project is only a baseline and marks no tab.
  if (stored == m_signaturesByProject.end()) {
    m_signaturesByProject[project] = activity.signatures;
  } else if (!projectChanged) {
    // Example: the preview signature was "1" when the user left the project and is "2" on return.
    // The returning report leaves "1" stored; the next one comes here, finds the difference and
    // marks preview if it is available and out of sight.
    for (const RightTab tab : enumValues<RightTab>()) {
      if (tab == RightTab::preview && !activity.previewAvailable) continue;
      if (activity.rightPaneVisible && tab == activity.visibleTab) {
        unseen.erase(tab);
      } else if (signatureOf(activity.signatures, tab) != signatureOf(stored->second, tab)) {
        unseen.insert(tab);
      }
    }
    stored->second = activity.signatures;
    return;
  }
  // A project seen again keeps the signatures from before the user looked away, so that what
  // changed meanwhile is marked at the next synchronisation.
  if (activity.rightPaneVisible) unseen.erase(activity.visibleTab);
}

}  // namespace trevix
