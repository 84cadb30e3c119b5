#pragma once

// The project dialogs over the workspace gateway and the project execution access: relinking a
// project's code folder opens the repository connection sheet (when folders may be configured
// and hosting did not move meanwhile) and accepts the linked project into the gateway.
//
// Lifetime: a plain value the projects scope builds anew; its tasks hold what they copied and
// the presenter's views decide whether a sheet still shows. Runs on the engine's event loop.

#include "projects/connection/project_dialogs.h"
#include "projects/connection/repository_connection_sheet.h"
#include "projects/connection/repository_folder_services.h"

#include <memory>

namespace trevix {

class Clock;
class ProjectExecutionAccess;
class ProjectsGateway;

class ProjectDialogsImpl final : public ProjectDialogs {
 public:
  static constexpr std::string_view kSourceUnresolved =
      "Trevix Rivu could not resolve this project\u2019s source.";
  static constexpr std::string_view kRepositoryUnresolved =
      "Trevix Rivu could not resolve this code repository.";

  struct Inputs {
    std::shared_ptr<ProjectsGateway> gateway;
    std::shared_ptr<ProjectExecutionAccess> execution;
    RepositoryFolderServices folders;
    RepositoryConnectionSheetPresenter presenter;
    Clock* clock = nullptr;
  };

  explicit ProjectDialogsImpl(Inputs inputs) : m_inputs(std::move(inputs)) {}

  QCoro::Task<bool> relinkFolder(RivuProject project) override;

 private:
  Inputs m_inputs;
};

}  // namespace trevix
