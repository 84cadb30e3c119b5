#pragma once

// The repository connection sheet of one project: without a repository it links the project to
// a new repository over a chosen folder; with one it relinks the project to a folder of that
// repository. The state holds the sheet's fields and actions over its controller, and its texts;
// show() tries a relink's direct path first and opens the sheet through the views' presenter.
//
// Lifetime: the state is held by std::shared_ptr by the sheet's view and shares the controller,
// which show() disposes when the sheet is done. Its tasks keep a WeakGuard and end quietly once
// the state is gone. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_repository.h"
#include "projects/connection/repository_folder_services.h"
#include "quilm/text/string_value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class ProjectsGateway;
class RepositoryConnectionController;

class RepositoryConnectionSheetState
    : public Listenable,
      public std::enable_shared_from_this<RepositoryConnectionSheetState> {
 public:
  static std::shared_ptr<RepositoryConnectionSheetState> create(
      std::shared_ptr<RepositoryConnectionController> controller, RivuFoundationProject project,
      std::optional<RivuRepository> repository);
  ~RepositoryConnectionSheetState() override;

  bool reconnecting() const { return m_repository.has_value(); }
  // No action runs.
  bool idle() const;
  const std::string& checkoutPath() const { return m_checkoutPath; }
  const std::string& name() const { return m_name; }
  const std::string& projectRootPath() const { return m_projectRootPath; }
  const std::string& ticketPrefix() const { return m_ticketPrefix; }
  const std::shared_ptr<RepositoryConnectionController>& controller() const { return m_controller; }

  // Texts of the sheet.
  StringValue title() const;
  StringValue chooseLabel() const;
  StringValue submitLabel() const;
  // The warnings of the last inspection: the linking note of a folder without git, the
  // repository-root recommendation, the GitHub repository; each empty when it does not apply.
  StringValue initializeWarning() const;
  StringValue repositoryRootWarning() const;
  StringValue gitHubRepository() const;
  bool recommendsRepositoryRoot() const;
  // The failure text of the controller's error, or none.
  std::optional<StringValue> errorText() const;

  // Choose a folder; relinking submits at once. The link or relink's result when it succeeded.
  QCoro::Task<std::optional<RivuRepositoryProjectCreation>> chooseLocalCheckout();
  QCoro::Task<void> useRecommendedGitRoot();
  // The result of the link or relink, or nothing when it failed (the controller keeps the error).
  QCoro::Task<std::optional<RivuRepositoryProjectCreation>> submitLocal();

 private:
  RepositoryConnectionSheetState(std::shared_ptr<RepositoryConnectionController> controller,
                                 RivuFoundationProject project,
                                 std::optional<RivuRepository> repository);

  std::shared_ptr<RepositoryConnectionController> m_controller;
  RivuFoundationProject m_project;
  std::optional<RivuRepository> m_repository;
  std::string m_checkoutPath;
  std::string m_name;
  std::string m_projectRootPath = ".";
  std::string m_ticketPrefix;
  Listenable::ListenerId m_controllerListener = 0;
};

// Shows a sheet over its state and completes with what it was closed with; nothing when the
// views that would show it are gone.
using RepositoryConnectionSheetPresenter =
    std::function<QCoro::Task<std::optional<RivuRepositoryProjectCreation>>(
        std::shared_ptr<RepositoryConnectionSheetState> sheet)>;

struct RepositoryConnectionSheet {
  struct Request {
    std::optional<std::string> connectedHostId;
    RivuFoundationProject project;
    std::optional<RivuRepository> repository;
    std::string organizationId;
    bool runsLocally = true;
    RepositoryFolderServices folders;
    std::shared_ptr<ProjectsGateway> gateway;
    Clock* clock = nullptr;
  };

  // The link's or relink's result, or nothing.
  static QCoro::Task<std::optional<RivuRepositoryProjectCreation>> show(
      Request request, RepositoryConnectionSheetPresenter presenter);
};

}  // namespace trevix
