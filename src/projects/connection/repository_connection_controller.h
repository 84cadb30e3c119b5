#pragma once

// Every folder action of one sheet: choose a code folder and inspect it, switch to the
// recommended repository root, link an existing project to a new repository, and relink a
// project whose repository is known to a folder. One action at a time ("Another repository
// action is already in progress."); the last failure stays as `error`. Folders are this
// machine's when it runs the work, else the connected host's.
//
// Lifetime: held by std::shared_ptr by its owner (a creation provider or one connection sheet)
// and disposed with it; after dispose() only the notifications stop, so inspectCheckout() and
// attach() keep serving a creation that outlives its sheet. Its tasks keep a WeakGuard and
// finish for their callers when the controller is gone. Runs on the engine's event loop.

#include "base/async/launch.h"
#include "base/async/listenable.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_local_repository_attachment.h"
#include "models/rivu_local_repository_inspection.h"
#include "models/rivu_repository.h"
#include "projects/catalog/project_operation_keys.h"
#include "projects/connection/repository_folder_target.h"
#include "projects/connection/repository_path_picker.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class ProjectsGateway;

enum class RepositoryConnectionAction { choosingRepositoryFolder, creatingLocalProject };

class RepositoryConnectionController
    : public Listenable,
      public std::enable_shared_from_this<RepositoryConnectionController> {
 public:
  using InspectFunction = std::function<QCoro::Task<RivuLocalRepositoryInspection>(
      std::string checkoutPath, std::string projectRootPath)>;
  using AttachFunction = std::function<QCoro::Task<void>(RivuLocalRepositoryAttachment attachment)>;

  struct Inputs {
    std::shared_ptr<RepositoryFolderTarget> folders;
    std::shared_ptr<ProjectsGateway> gateway;
    Clock* clock = nullptr;
  };

  static std::shared_ptr<RepositoryConnectionController> create(Inputs inputs);

  const std::optional<RivuLocalRepositoryInspection>& inspection() const { return m_inspection; }
  const std::optional<RepositoryConnectionAction>& action() const { return m_action; }
  const std::exception_ptr& error() const { return m_error; }
  bool runsLocally() const { return m_folders->runsLocally(); }
  const std::string& organizationId() const { return m_folders->organizationId(); }

  // The ticket prefix rule (ProjectTicketPrefix).
  static std::string resolveTicketPrefix(std::string_view name, std::string_view prefix);

  // This machine's or the host's; they never notify and keep working after dispose().
  InspectFunction inspectFunction() const;
  AttachFunction attachFunction() const;
  QCoro::Task<std::optional<std::string>> pickFolder(std::optional<std::string> initialPath);

  // Picks a folder and inspects it with project root "."; nothing when cancelled.
  QCoro::Task<std::optional<RivuLocalRepositoryInspection>> chooseLocalCheckout();
  // The repository root's inspection when the stored one recommends it, else the stored one.
  QCoro::Task<std::optional<RivuLocalRepositoryInspection>> useRecommendedRepositoryRoot();
  // Links the project to a new repository over the folder. Its idempotency key is the link's
  // own (organization, project, repository, project root, topology): a retry of the same link
  // sends it again, another folder is another link.
  QCoro::Task<RivuRepositoryProjectCreation> attachLocalRepository(std::string checkoutPath,
                                                                   std::string projectId,
                                                                   std::string projectRootPath);
  // Reconnects a project of a known repository to a folder, saving its new project root.
  QCoro::Task<RivuRepositoryProjectCreation> reconnectLocalProject(std::string checkoutPath,
                                                                   RivuFoundationProject project,
                                                                   RivuRepository repository);
  void dispose();

 private:
  explicit RepositoryConnectionController(Inputs inputs);

  // `work` inside the action bracket its caller began: a failure fails the action (while the
  // controller is there) and reaches the caller.
  template <typename T>
  static QCoro::Task<T> bracketed(WeakGuard<RepositoryConnectionController> guard,
                                  QCoro::Task<T> work);
  static QCoro::Task<RivuRepositoryProjectCreation> linkAndAttach(
      std::shared_ptr<RepositoryFolderTarget> folders, std::shared_ptr<ProjectsGateway> gateway,
      RivuLocalRepositoryProjectRequest request, RivuLocalRepositoryInspection inspection,
      Clock* clock);
  static QCoro::Task<RivuLocalRepositoryInspection> reconnectWith(
      std::shared_ptr<RepositoryFolderTarget> folders, std::shared_ptr<ProjectsGateway> gateway,
      std::string checkoutPath, std::string projectId, std::string repositoryId, Clock* clock);

  void beginAction(RepositoryConnectionAction action);
  void completeAction();
  void failAction(std::exception_ptr error);
  void notifySafely();

  std::shared_ptr<RepositoryFolderTarget> m_folders;
  std::shared_ptr<ProjectsGateway> m_gateway;
  Clock* m_clock;
  std::optional<RivuLocalRepositoryInspection> m_inspection;
  std::optional<RepositoryConnectionAction> m_action;
  std::exception_ptr m_error;
  ProjectOperationKeys m_linkKeys;
};

}  // namespace trevix
