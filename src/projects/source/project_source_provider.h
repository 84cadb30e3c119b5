#pragma once

// What the project screens read of the account's projects: the catalog's list and selection,
// each row's activity, the code-folder status of a project, and the preparation of a creation.
//
// Lifetime: held by std::shared_ptr by the projects scope and disposed with it; the tasks it
// hands out do not keep it alive. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "models/rivu_conversation.h"
#include "models/rivu_project.h"
#include "projects/connection/repository_folder_services.h"
#include "projects/source/project_folder_status.h"
#include "projects/source/project_operation_failure.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ProjectCreationProviderImpl;

class ProjectSourceProvider : public Listenable {
 public:
  using OpenProject = std::function<void(const RivuProject& project)>;

  virtual const std::vector<RivuProject>& projects() const = 0;
  virtual std::string selectedProjectId() const = 0;
  virtual std::optional<RivuProject> project() const = 0;
  virtual QCoro::Task<void> selectProject(RivuProject project) = 0;
  virtual void openProject(const RivuProject& project) = 0;
  virtual void updateNavigation(OpenProject openProject) = 0;
  virtual QCoro::Task<RivuProject> updateProject(RivuProject project) = 0;
  virtual void startProjectDeletion(RivuProject project) = 0;
  virtual bool isPendingProject(const RivuProject& project) const = 0;
  virtual std::optional<ProjectOperationFailure> projectCreationFailure() const = 0;
  virtual std::optional<ProjectOperationFailure> projectDeletionFailure() const = 0;
  virtual void dismissProjectCreationFailure() = 0;
  virtual void dismissProjectDeletionFailure() = 0;
  virtual std::optional<RivuProjectActivityState> activityStateForProject(
      const RivuProject& project) = 0;
  virtual RivuConversationActivity conversationActivityForProject(const std::string& projectId) = 0;
  // Null when folders cannot be configured; "local" when this machine runs the work; else the
  // connected host's id.
  virtual std::optional<std::string> folderConnectionKey() const = 0;
  virtual QCoro::Task<std::optional<ProjectFolderStatus>> loadFolder(RivuProject project) = 0;
  virtual QCoro::Task<std::shared_ptr<ProjectCreationProviderImpl>> prepareCreation(
      HostFolderChooser hostFolderChooser) = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
