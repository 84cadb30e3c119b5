/*
 * Holds the fields of a connection sheet over a shared controller and runs the flow from request
 * to result. With a known repository, show() picks a folder and reconnects at once, and turns to
 * the presenter only after a failure; without one it goes straight to the presenter. The state
 * computes its texts from the controller on each read and passes the controller's notifications
 * on, so a view knows when to read again. Its actions swallow exceptions and return no result,
 * while errorText() reads the failure the controller stored.
 */
#include "projects/connection/repository_connection_sheet.h"

#include "base/async/launch.h"
#include "base/text.h"
#include "projects/connection/repository_connection_controller.h"
#include "projects/connection/repository_folder_target.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

#include <optional>
#include <utility>

namespace trevix {

std::shared_ptr<RepositoryConnectionSheetState> RepositoryConnectionSheetState::create(
    std::shared_ptr<RepositoryConnectionController> controller, RivuFoundationProject project,
    std::optional<RivuRepository> repository) {
  std::shared_ptr<RepositoryConnectionSheetState> state(new RepositoryConnectionSheetState(
      std::move(controller), std::move(project), std::move(repository)));
  // The listener holds a weak pointer because the state owns the controller: a strong one stored
  // there would form a cycle and keep both alive. It is added here and not in the constructor,
  // where no shared_ptr owns the state yet.
  const std::weak_ptr<RepositoryConnectionSheetState> weak = state;
  state->m_controllerListener = state->m_controller->addListener([weak] {
    if (const auto self = weak.lock()) self->notifyListeners();
  });
  return state;
}

RepositoryConnectionSheetState::RepositoryConnectionSheetState(
    std::shared_ptr<RepositoryConnectionController> controller, RivuFoundationProject project,
    std::optional<RivuRepository> repository)
    : m_controller(std::move(controller)),
      m_project(std::move(project)),
      m_repository(std::move(repository)) {
  m_name = m_project.name;
  m_projectRootPath = m_project.pathInRepository;
  m_ticketPrefix = m_project.ticketPrefix;
  // After a direct relink that failed once its folder was inspected, the controller still has that
  // inspection, so the sheet opens with the path filled in.
  if (m_controller->inspection()) m_checkoutPath = m_controller->inspection()->repositoryPath;
}

RepositoryConnectionSheetState::~RepositoryConnectionSheetState() {
  // The controller is shared and can outlive this state, so the listener must not stay behind in
  // it.
  m_controller->removeListener(m_controllerListener);
}

bool RepositoryConnectionSheetState::idle() const {
  return !m_controller->action().has_value();
}

StringValue RepositoryConnectionSheetState::title() const {
  return reconnecting() ? StringValue::string("Relink code folder")
                        : localized(FoundationString::connectRepositoryTitle);
}

StringValue RepositoryConnectionSheetState::chooseLabel() const {
  return localized(text::isBlank(m_checkoutPath)
                       ? RepositoryWorkspaceString::chooseRepositoryFolder
                       : RepositoryWorkspaceString::changeRepositoryFolder);
}

StringValue RepositoryConnectionSheetState::submitLabel() const {
  return localized(reconnecting() ? RepositoryWorkspaceString::changeRepositoryFolder
                                  : RepositoryWorkspaceString::chooseRepositoryFolder);
}

StringValue RepositoryConnectionSheetState::initializeWarning() const {
  const auto& inspection = m_controller->inspection();
  // An empty string stands for no warning: either nothing has been inspected yet or the folder
  // already has a Git repository.
  if (!inspection || inspection->hasGitRepository) return StringValue::string("");
  return localized(SourceSetupString::initializeLinkedFolder);
}

bool RepositoryConnectionSheetState::recommendsRepositoryRoot() const {
  const auto& inspection = m_controller->inspection();
  return inspection && inspection->recommendsRepositoryRoot();
}

StringValue RepositoryConnectionSheetState::repositoryRootWarning() const {
  if (!recommendsRepositoryRoot()) return StringValue::string("");
  // Reading the inspection without a check is valid here, because recommendsRepositoryRoot() is
  // true only when there is one.
  return StringValue::string("This folder is inside " + m_controller->inspection()->repositoryPath +
                             ". Trevix Rivu recommends using the repository root.");
}

StringValue RepositoryConnectionSheetState::gitHubRepository() const {
  const auto& inspection = m_controller->inspection();
  const std::optional<std::string> name =
      inspection ? inspection->githubRepositoryName() : std::nullopt;
  // A missing inspection and one without a GitHub name both give an empty string, without the
  // label.
  return StringValue::string(name ? "GitHub repository: " + *name : std::string());
}

std::optional<StringValue> RepositoryConnectionSheetState::errorText() const {
  const std::exception_ptr& error = m_controller->error();
  // The controller clears its error when an action begins, so this text goes away as soon as the
  // user tries again.
  if (!error) return std::nullopt;
  return ActionableErrorText::readable(error);
}

QCoro::Task<std::optional<RivuRepositoryProjectCreation>>
RepositoryConnectionSheetState::chooseLocalCheckout() {
  const auto guard = weakGuard(this);
  // The local pointer keeps the controller alive through the wait, even if the sheet's state is
  // destroyed meanwhile.
  std::shared_ptr<RepositoryConnectionController> controller = m_controller;
  std::optional<RivuLocalRepositoryInspection> inspection;
  try {
    inspection = co_await controller->chooseLocalCheckout();
  } catch (...) {
    // The controller keeps the error and the sheet shows it.
  }
  // Covers a cancelled pick as well as a failure; both leave the fields as they were.
  if (!inspection) co_return std::nullopt;
  {
    const auto self = guard.lock();
    if (!self) co_return std::nullopt;
    self->m_checkoutPath = inspection->repositoryPath;
    // Only a blank name is filled in, so a project's own name is kept.
    if (text::isBlank(self->m_name)) self->m_name = inspection->repositoryName;
    self->notifyListeners();
    // A new link stops here and waits for a separate submit, so an empty result does not mean
    // failure. A relink has nothing more to ask and goes on to submit.
    if (!self->reconnecting()) co_return std::nullopt;
  }
  // The task is created while the state is held and awaited after it is let go, so a long
  // submission does not keep the state alive. submitLocal() can finish without it, because it
  // reads the members before its first wait and then uses only its own controller pointer.
  std::optional<QCoro::Task<std::optional<RivuRepositoryProjectCreation>>> submitting;
  if (const auto self = guard.lock()) submitting.emplace(self->submitLocal());
  if (!submitting) co_return std::nullopt;
  co_return co_await std::move(*submitting);
}

QCoro::Task<void> RepositoryConnectionSheetState::useRecommendedGitRoot() {
  const auto guard = weakGuard(this);
  std::shared_ptr<RepositoryConnectionController> controller = m_controller;
  std::optional<RivuLocalRepositoryInspection> inspection;
  try {
    inspection = co_await controller->useRecommendedRepositoryRoot();
  } catch (...) {
    // The controller keeps the error and the sheet shows it.
  }
  const auto self = guard.lock();
  if (!self || !inspection) co_return;
  // The two paths change together: the checkout is now the repository root, and a project root
  // relative to the earlier folder would no longer fit.
  self->m_checkoutPath = inspection->repositoryPath;
  self->m_projectRootPath = ".";
  self->notifyListeners();
}

QCoro::Task<std::optional<RivuRepositoryProjectCreation>>
RepositoryConnectionSheetState::submitLocal() {
  std::shared_ptr<RepositoryConnectionController> controller = m_controller;
  try {
    // A known repository is reconnected, with the project root taken from the inspection;
    // m_projectRootPath counts only for a new link.
    if (m_repository) {
      co_return co_await controller->reconnectLocalProject(m_checkoutPath, m_project,
                                                           *m_repository);
    }
    co_return co_await controller->attachLocalRepository(m_checkoutPath, m_project.id,
                                                         m_projectRootPath);
  } catch (...) {
    // The controller keeps the error and the sheet shows it.
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<RivuRepositoryProjectCreation>> RepositoryConnectionSheet::show(
    Request request, RepositoryConnectionSheetPresenter presenter) {
  // One controller serves both the direct relink and the sheet, which is how an error or
  // inspection from the first reaches the second.
  const std::shared_ptr<RepositoryConnectionController> controller =
      RepositoryConnectionController::create(
          {.folders = RepositoryFolderTarget::create({.runsLocally = request.runsLocally,
                                                      .organizationId = request.organizationId,
                                                      .connectedHostId = request.connectedHostId,
                                                      .attachments = nullptr,
                                                      .services = request.folders}),
           .gateway = request.gateway,
           .clock = request.clock});
  std::optional<RivuRepositoryProjectCreation> result;
  // Turns true when the direct relink has finished, which keeps the presenter from opening
  // afterwards.
  bool shown = false;
  if (request.repository) {
    // A relink tries the folder the user picks first (a subfolder becomes the project root);
    // only a failure falls through to the sheet, which then shows the error.
    try {
      const std::optional<RivuLocalRepositoryInspection> chosen =
          co_await controller->chooseLocalCheckout();
      // Cancelling the picker ends the relink without opening the sheet. This early exit has to
      // dispose the controller itself.
      if (!chosen) {
        controller->dispose();
        co_return std::nullopt;
      }
      result = co_await controller->reconnectLocalProject(chosen->selectedPath, request.project,
                                                          *request.repository);
      shown = true;
    } catch (...) {
      // The sheet shows the controller's error.
    }
  }
  // Without a presenter a failed relink simply ends with no result.
  if (!shown && presenter) {
    result = co_await presenter(
        RepositoryConnectionSheetState::create(controller, request.project, request.repository));
  }
  // Disposed only after the presenter has finished, because the sheet depends on the controller's
  // notifications while it is open.
  controller->dispose();
  co_return result;
}

}  // namespace trevix
