#pragma once

// The creation provider of one opening of the new-project sheet: it owns the sheet's repository
// connection controller, keeps the inspection of the last chosen code folder, and hands each
// Create to the catalog as a provisional project with its creation operation (over the folder,
// or without a repository). The operation waits for the catalog's deletions in flight, runs the
// creation service and releases its idempotency key once it returns a result.
//
// Lifetime: held by std::shared_ptr by the sheet and disposed with it (which disposes its
// controller). A started creation belongs to the catalog and outlives the provider; it holds the
// catalog weakly and its service and folder functions strongly. Runs on the engine's event loop.

#include "models/rivu_local_repository_inspection.h"
#include "projects/connection/repository_folder_services.h"
#include "projects/creation/project_creation_provider.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class DebugLog;
class ProjectCatalogProviderImpl;
class ProjectExecutionAccess;
class ProjectsGateway;
class RepositoryConnectionController;

class ProjectCreationProviderImpl final
    : public ProjectCreationProvider,
      public std::enable_shared_from_this<ProjectCreationProviderImpl> {
 public:
  struct Inputs {
    RepositoryFolderServices folders;
    // Only when folders may be configured. With `execution`, both are read from it again at each
    // folder choice: hosting may start or move while the sheet is open.
    std::optional<std::string> connectedHostId;
    std::string organizationId;
    std::shared_ptr<ProjectCatalogProviderImpl> catalog;
    bool runsLocally = true;
    std::shared_ptr<ProjectExecutionAccess> execution;
    std::shared_ptr<ProjectsGateway> gateway;
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
  };

  static std::shared_ptr<ProjectCreationProviderImpl> create(Inputs inputs);
  ~ProjectCreationProviderImpl() override;

  QCoro::Task<std::optional<ProjectFolderChoice>> chooseFolder() override;
  void create(std::string colorKey, std::string description, std::string iconKey, std::string name,
              std::string ticketPrefix) override;
  std::string resolveTicketPrefix(std::string_view name, std::string_view prefix) const override;
  void dispose() override;

  const std::string& organizationId() const { return m_inputs.organizationId; }
  const std::optional<RivuLocalRepositoryInspection>& inspection() const { return m_inspection; }
  const std::shared_ptr<RepositoryConnectionController>& controller() const { return m_controller; }
  bool isDisposed() const { return m_disposed; }

 private:
  explicit ProjectCreationProviderImpl(Inputs inputs);
  // Where folders are chosen now; a new controller when that moved since the last choice.
  void followExecution();
  std::shared_ptr<RepositoryConnectionController> makeController() const;

  Inputs m_inputs;
  std::shared_ptr<RepositoryConnectionController> m_controller;
  std::optional<RivuLocalRepositoryInspection> m_inspection;
  bool m_disposed = false;
};

}  // namespace trevix
