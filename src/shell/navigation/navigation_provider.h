#pragma once

// The selected project and the right pane's tabs of one account's workspace. Lives and dies with
// the feature bindings; runs on the UI loop. selectProject() awaits the bindings' bind operation
// without touching the provider afterwards, so the provider may go away meanwhile.

#include "base/async/listenable.h"
#include "shell/navigation/workspace_enums.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace trevix {

struct SelectProjectOptions {
  bool force = false;          // select and bind even when the id is already selected
  bool userInitiated = false;  // the user asked, even if it changes nothing
};

// What the workspace shell sees of the right pane while it builds.
struct RightTabActivity {
  bool previewAvailable = false;
  bool projectReady = false;  // the catalog's current project is the selected one
  bool rightPaneVisible = false;
  std::map<RightTab, std::string> signatures{};
  RightTab visibleTab = RightTab::work;
};

class NavigationProvider : public Listenable {
 public:
  // Empty when no project is selected.
  virtual const std::string& selectedProjectId() const = 0;
  // Raised by every change of the selection.
  virtual std::int64_t selectionGeneration() const = 0;
  // Raised by every selection the user asked for, even one that changed nothing.
  virtual std::int64_t userSelectionGeneration() const = 0;
  // Stores the selection and notifies, then binds the project; a failed bind fails the task but
  // leaves the selection changed.
  virtual QCoro::Task<void> selectProject(std::string projectId,
                                          SelectProjectOptions options = {}) = 0;

  // The same for every project; work until chosen.
  virtual RightTab rightTab() const = 0;
  virtual void selectRightTab(RightTab tab) = 0;
  virtual std::set<RightTab> unseenRightTabs() const = 0;
  // Marks tabs whose activity changed while the user did not see them. Never notifies.
  virtual void synchronizeRightTabActivity(const RightTabActivity& activity) = 0;
};

class NavigationProviderImpl final : public NavigationProvider {
 public:
  using BindProject = std::function<QCoro::Task<void>(std::string projectId)>;

  NavigationProviderImpl(std::string selectedProjectId, BindProject bindProject);

  const std::string& selectedProjectId() const override { return m_selectedProjectId; }
  std::int64_t selectionGeneration() const override { return m_selectionGeneration; }
  std::int64_t userSelectionGeneration() const override { return m_userSelectionGeneration; }
  QCoro::Task<void> selectProject(std::string projectId,
                                  SelectProjectOptions options = {}) override;

  RightTab rightTab() const override;
  void selectRightTab(RightTab tab) override;
  std::set<RightTab> unseenRightTabs() const override;
  void synchronizeRightTabActivity(const RightTabActivity& activity) override;

 private:
  std::string m_selectedProjectId;
  BindProject m_bindProject;
  std::int64_t m_selectionGeneration = 0;
  std::int64_t m_userSelectionGeneration = 0;
  std::map<std::string, RightTab> m_rightTabByScope;
  std::map<std::string, std::map<RightTab, std::string>> m_signaturesByProject;
  std::map<std::string, std::set<RightTab>> m_unseenByProject;
  std::optional<std::string> m_lastSynchronizedProject;
};

}  // namespace trevix
