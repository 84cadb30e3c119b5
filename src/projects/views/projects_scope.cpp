/*
 * Builds one scope's project source and dialogs, turns the source's projects into list rows, and
 * puts the questions that need a sheet or dialog to QML. A question is a static coroutine that
 * stores a completer, emits a request signal and awaits the future; an invokable called from QML
 * later takes the completer out and completes it. The coroutines hold the scope through a
 * QPointer, since it can be destroyed while they wait. The destructor completes the questions
 * still open with nothing, so their callers resume.
 */
#include "projects_scope.h"

#include "base/async/launch.h"
#include "base/enum_names.h"
#include "host_folder_picker_view.h"
#include "new_project_sheet_view.h"
#include "project_icon_picker_view.h"
#include "project_mark_look.h"
#include "project_rows_model.h"
#include "project_settings_sheet_view.h"
#include "projects/appearance/project_marks.h"
#include "projects/host_folders/host_folder_provider_impl.h"
#include "projects/settings/project_settings_provider_impl.h"
#include "projects/setup/ensure_project_source.h"
#include "projects/catalog/project_catalog_provider_impl.h"
#include "projects/connection/project_dialogs_impl.h"
#include "projects/connection/repository_connection_sheet.h"
#include "projects/creation/new_project_provider_impl.h"
#include "projects/creation/project_creation_provider_impl.h"
#include "projects/source/project_list_texts.h"
#include "quilm/text/string_resolver.h"
#include "repository_connection_sheet_view.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <utility>

namespace trevix {

ProjectsScope::ProjectsScope(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_deps(std::move(dependencies)) {
  // The callbacks below are kept by the source and the dialogs, which are shared and can outlive
  // the scope. The guarded pointer reads null by then, where a plain `this` would dangle.
  const QPointer<ProjectsScope> self(this);
  RepositoryFolderServices folders = m_deps.folders;
  // Both services are filled in on a local copy before the source and the dialogs receive it. The
  // folder dialog is replaced in every case, the host folder chooser only when the dependencies
  // bring none.
  folders.folderDialog = [self](std::optional<std::string> initialPath) {
    return askFolder(self, std::move(initialPath));
  };
  if (!folders.hostFolderChooser) folders.hostFolderChooser = hostFolderChooser();
  m_source = ProjectSourceProviderImpl::create({.catalog = m_deps.catalog,
                                                .activeConversation = m_deps.activeConversation,
                                                .execution = m_deps.execution,
                                                .gateway = m_deps.gateway,
                                                .openProject =
                                                    [self](const RivuProject& project) {
                                                      // Both parts are checked: the scope may be gone, and
                                                      // calling an empty std::function would throw.
                                                      if (self && self->m_deps.openProject)
                                                        self->m_deps.openProject(project.id);
                                                    },
                                                .folders = folders,
                                                .clock = m_deps.clock,
                                                .log = m_deps.log});
  m_dialogs = std::make_shared<ProjectDialogsImpl>(
      ProjectDialogsImpl::Inputs{.gateway = m_deps.gateway,
                                 .execution = m_deps.execution,
                                 .folders = folders,
                                 .presenter =
                                     [self](std::shared_ptr<RepositoryConnectionSheetState> state) {
                                       return presentConnectionSheet(self, std::move(state));
                                     },
                                 .clock = m_deps.clock});
  // The model has to exist before the listener is added, because refresh() writes into it. The
  // direct refresh() afterwards fills the list with what the source already holds, without waiting
  // for its first change.
  m_rows = new ProjectRowsModel(this);
  m_listener = m_source->addListener([this] { refresh(); });
  refresh();
}

ProjectsScope::~ProjectsScope() {
  // The listener captures `this`, so it goes before dispose(); otherwise a change reported during
  // disposal would run refresh() on a scope that is half destroyed.
  m_source->removeListener(m_listener);
  m_source->dispose();
  // Whatever still waits for a dialog or a sheet ends: the scope is gone.
  if (m_folderAnswer) m_folderAnswer->tryComplete(std::nullopt);
  // Each of these completers has a coroutine awaiting it. Nothing is the same answer as a
  // cancelled sheet, so callers need no separate case for a scope that went away.
  for (auto& [sheet, closed] : m_connectionSheets) closed.tryComplete(std::nullopt);
  for (auto& [picker, chosen] : m_hostFolderPickers) chosen.tryComplete(std::nullopt);
  // Its dialog answered this scope only.
  if (m_folderDialog) m_folderDialog->deleteLater();
}

QString ProjectsScope::resolved(const StringValue& value) const {
  return QString::fromStdString(value.resolve(*m_deps.resolver));
}

// Builds the complete list anew on each source change and leaves it to the model to find which
// rows differ. A project without an activity state gets an empty activity name, but its mark is
// still worked out from the missing state.
void ProjectsScope::refresh() {
  const bool showsPath = m_source->folderConnectionKey().has_value();
  const std::string selected = m_source->selectedProjectId();
  std::vector<ProjectRow> rows;
  rows.reserve(m_source->projects().size());
  for (const RivuProject& project : m_source->projects()) {
    // A pending project is never marked as selected, even when its id equals the selected one, and
    // openRow() and openRowSettings() pass over it as well.
    const bool pending = m_source->isPendingProject(project);
    const std::optional<RivuProjectActivityState> activity =
        m_source->activityStateForProject(project);
    const RivuConversationActivity conversation =
        m_source->conversationActivityForProject(project.id);
    const ProjectActivityMarkKind mark = ProjectMarks::activityMark(activity, project);
    const ProjectMarkLook look = ProjectMarkLook::of(project, m_deps.icons);
    rows.push_back(ProjectRow{
        .projectId = QString::fromStdString(project.id),
        .name = QString::fromStdString(project.name),
        .path = QString::fromStdString(ProjectListTexts::rowPath(project, showsPath)),
        .pending = pending,
        .selected = !pending && project.id == selected,
        .activity = activity ? QString::fromStdString(std::string(enumName(*activity))) : QString(),
        .conversationActivity = QString::fromStdString(std::string(enumName(conversation))),
        .markColor = look.color,
        .markGlyph = look.glyph,
        .markImage = look.image,
        .activityMark = QString::fromStdString(std::string(enumName(mark))),
        .activityMarkKey = QString::fromStdString(ProjectMarks::activityMarkKey(mark, project.id)),
        .indicatorKey = QString::fromStdString(ProjectMarks::indicatorKey(conversation, project.id)),
    });
  }
  // The rows go in before `changed`, so a handler that looks at the model while reading the status
  // and failure properties finds the new list.
  m_rows->update(std::move(rows));
  Q_EMIT changed();
}

QObject* ProjectsScope::rows() const {
  return m_rows;
}

QString ProjectsScope::heading() const {
  return resolved(ProjectListTexts::heading());
}

QString ProjectsScope::newProjectLabel() const {
  return resolved(ProjectListTexts::newProject());
}

// The status line stands in for an empty list: a single project hides it, even while the source is
// still loading.
bool ProjectsScope::showsStatus() const {
  return m_source->projects().empty();
}

bool ProjectsScope::loading() const {
  return m_source->loading();
}

QString ProjectsScope::statusText() const {
  return resolved(ProjectListTexts::status(loading()));
}

bool ProjectsScope::showsCreationFailure() const {
  return m_source->projectCreationFailure().has_value();
}

QString ProjectsScope::creationFailureTitle() const {
  return resolved(ProjectListTexts::creationFailureTitle());
}

QString ProjectsScope::creationFailureText() const {
  const std::optional<ProjectOperationFailure> failure = m_source->projectCreationFailure();
  return failure ? resolved(ProjectListTexts::creationFailure(*failure)) : QString();
}

bool ProjectsScope::showsDeletionFailure() const {
  return m_source->projectDeletionFailure().has_value();
}

// The title is the name of the project that could not be deleted, so it changes with the failure,
// unlike the fixed title of a creation failure.
QString ProjectsScope::deletionFailureTitle() const {
  const std::optional<ProjectOperationFailure> failure = m_source->projectDeletionFailure();
  return failure ? QString::fromStdString(failure->projectName) : QString();
}

QString ProjectsScope::deletionFailureText() const {
  const std::optional<ProjectOperationFailure> failure = m_source->projectDeletionFailure();
  return failure ? resolved(ProjectListTexts::deletionFailure(*failure)) : QString();
}

QString ProjectsScope::dismissLabel() const {
  return resolved(ProjectListTexts::dismiss());
}

// QML hands back only an id, which is looked up in the source's current list. An id that has left
// the list since the row was drawn does nothing, and neither does a pending project.
void ProjectsScope::openRow(const QString& projectId) {
  const std::string id = projectId.toStdString();
  for (const RivuProject& project : m_source->projects()) {
    if (project.id != id) continue;
    if (m_source->isPendingProject(project)) return;
    m_source->openProject(project);
    return;
  }
}

void ProjectsScope::dismissCreationFailure() {
  m_source->dismissProjectCreationFailure();
}

void ProjectsScope::dismissDeletionFailure() {
  m_source->dismissProjectDeletionFailure();
}

// ---- New project

void ProjectsScope::openNewProject() {
  // The source is passed next to the guarded scope so that the coroutine keeps it alive when the
  // scope is destroyed during the wait.
  launch(prepareNewProject(QPointer<ProjectsScope>(this), m_source), "open New project");
}

QCoro::Task<void> ProjectsScope::prepareNewProject(
    QPointer<ProjectsScope> scope, std::shared_ptr<ProjectSourceProviderImpl> source) {
  std::shared_ptr<ProjectCreationProviderImpl> creation;
  // The exception is kept and dealt with after the try block, so that the check for a vanished
  // scope comes first for success and failure alike.
  std::exception_ptr failure;
  try {
    HostFolderChooser chooser = scope ? scope->hostFolderChooser() : HostFolderChooser();
    creation = co_await source->prepareCreation(std::move(chooser));
  } catch (...) {
    failure = std::current_exception();
  }
  // The scope went away during the wait. No sheet will take over the prepared creation, so it is
  // disposed here.
  if (!scope) {
    if (creation) creation->dispose();
    co_return;
  }
  if (failure) {
    Q_EMIT scope->noticeRequested(
        scope->resolved(localized(ModalString::newProjectUnavailable)),
        scope->resolved(localized(ModalString::newProjectSetupFailed,
                                  {{"error", ActionableErrorText::readable(failure)}})),
        scope->resolved(localized(AppString::cancel)),
        scope->resolved(localized(ModalString::done)));
    co_return;
  }
  scope->showNewProjectSheet(std::move(creation));
}

void ProjectsScope::showNewProjectSheet(std::shared_ptr<ProjectCreationProviderImpl> creation) {
  // The copy lets the callback that stores an icon work without reaching back into the scope.
  const ProjectIconFile icons = m_deps.icons;
  auto* sheet = new NewProjectSheetView(
      NewProjectProviderImpl::create(std::move(creation),
                                     [icons](std::string sourcePath) {
                                       return icons.persist(std::move(sourcePath));
                                     }),
      m_deps.resolver, icons, this);
  // Entered before the signal, because a handler may close the sheet at once and sheetClosed()
  // must find it. The map serves as a set; its value is not read.
  m_newProjectSheets[sheet] = true;
  Q_EMIT newProjectSheetRequested(sheet);
}

// Finds out what kind of sheet closed by which map holds its address. The entry is removed on the
// first call, so a repeated report for the same sheet, or one for an unknown object, does nothing.
void ProjectsScope::sheetClosed(QObject* sheet) {
  if (m_newProjectSheets.erase(sheet) > 0) {
    delete sheet;
    return;
  }
  if (m_ownedSheets.erase(sheet) > 0) {
    // The sheet's items may still report a lost focus while they go.
    sheet->deleteLater();
    return;
  }
  const auto it = m_connectionSheets.find(sheet);
  if (it == m_connectionSheets.end()) return;
  // The completer is copied out, the entry erased, the result read and the sheet deleted, in that
  // order, before the waiting coroutine is answered. Reading the result after the delete would
  // touch freed memory, and code that resumes on the answer finds the map already settled.
  const Completer<std::optional<RivuRepositoryProjectCreation>> closed = it->second;
  m_connectionSheets.erase(it);
  // The cast holds because presentConnectionSheet() is the only place that adds to this map, and
  // it adds only this type.
  const auto* view = static_cast<RepositoryConnectionSheetView*>(sheet);
  const std::optional<RivuRepositoryProjectCreation> result = view->result();
  delete sheet;
  closed.tryComplete(result);
}

// ---- Project settings, the icon picker and the host folder picker

void ProjectsScope::openRowSettings(const QString& projectId) {
  const std::string id = projectId.toStdString();
  for (const RivuProject& project : m_source->projects()) {
    if (project.id == id && !m_source->isPendingProject(project)) {
      openSettingsOf(project, /*selectsProject=*/false);
      return;
    }
  }
}

void ProjectsScope::openProjectSettings() {
  openSettingsOf(std::nullopt, /*selectsProject=*/true);
}

void ProjectsScope::openSettingsOf(std::optional<RivuProject> project, bool selectsProject) {
  // Without a given project the source's current one is used. The coroutine then receives its own
  // copy, so later changes to the list do not affect it.
  if (!project) project = m_source->project();
  if (!project) return;
  launch(presentSettings(QPointer<ProjectsScope>(this), std::move(*project), selectsProject),
         "open the project settings");
}

QCoro::Task<void> ProjectsScope::presentSettings(QPointer<ProjectsScope> scope,
                                                 RivuProject project, bool selectsProject) {
  if (!scope) co_return;
  // Selecting is skipped when the project is already selected. With "a" selected and "b" asked
  // for, the sheet waits until "b" has been selected; without the flag it opens for "b" while "a"
  // stays selected.
  if (selectsProject && scope->m_source->selectedProjectId() != project.id) {
    // A local share keeps the source alive across the await. The scope can be destroyed meanwhile,
    // hence the second check before its members are used.
    std::shared_ptr<ProjectSourceProviderImpl> source = scope->m_source;
    co_await source->selectProject(project);
    if (!scope) co_return;
  }
  // The relink callback holds the dialogs themselves and not the scope, so a folder flow begun in
  // the sheet does not depend on either remaining.
  const std::shared_ptr<ProjectDialogs> dialogs = scope->m_dialogs;
  auto* sheet = new ProjectSettingsSheetView(
      ProjectSettingsProviderImpl::create(std::move(project), scope->m_source, scope->m_deps.icons),
      [dialogs](RivuProject relinked) { return dialogs->relinkFolder(std::move(relinked)); },
      scope->m_deps.icons, scope->m_deps.resolver, scope);
  scope->m_ownedSheets[sheet] = true;
  Q_EMIT scope->settingsSheetRequested(sheet);
}

QCoro::Task<bool> ProjectsScope::ensureProjectSource(std::optional<RivuProject> project,
                                                     bool chooseFolder) {
  // The qualifier is needed: inside the class the plain name finds this method and hides the free
  // function.
  return trevix::ensureProjectSource(m_source, m_dialogs, std::move(project), chooseFolder);
}

QObject* ProjectsScope::iconPicker(const QString& colorKey, const QString& iconKey) {
  auto* picker = new ProjectIconPickerView(colorKey.toStdString(), iconKey.toStdString(),
                                           m_deps.resolver, this);
  // The picker is returned directly instead of being announced by a signal, but it is registered
  // like a sheet so that sheetClosed() deletes it.
  m_ownedSheets[picker] = true;
  return picker;
}

// Components are cached by file name alone, so after the first success `place` is no longer looked
// at. A missing item or one without an engine gives null and caches nothing, so a later call can
// still succeed.
QObject* ProjectsScope::sheetComponent(QQuickItem* place, const QString& file) {
  const auto found = m_sheetComponents.find(file);
  if (found != m_sheetComponents.end()) return found->second;
  QQmlEngine* engine = place ? qmlEngine(place) : nullptr;
  if (!engine) return nullptr;
  auto* component =
      new QQmlComponent(engine, QUrl(QStringLiteral("qrc:/qt/qml/TrevixProjects/") + file), this);
  m_sheetComponents.emplace(file, component);
  return component;
}

// The chooser is stored by services and creation providers that may outlast the scope, so it
// carries a guarded pointer; once that is null, chooseHostFolder() answers as if the user had
// cancelled.
HostFolderChooser ProjectsScope::hostFolderChooser() {
  const QPointer<ProjectsScope> self(this);
  return [self](std::shared_ptr<RivuHostFolderGatewayImpl> hostFolders,
                std::optional<std::string> initialPath) {
    return chooseHostFolder(self, std::move(hostFolders), std::move(initialPath));
  };
}

QCoro::Task<std::optional<std::string>> ProjectsScope::chooseHostFolder(
    QPointer<ProjectsScope> scope, std::shared_ptr<RivuHostFolderGatewayImpl> hostFolders,
    std::optional<std::string> initialPath) {
  if (!scope) co_return std::nullopt;
  const std::shared_ptr<HostFolderProviderImpl> provider =
      HostFolderProviderImpl::create(std::move(hostFolders));
  auto* picker = new HostFolderPickerView(provider, scope->m_deps.resolver, scope);
  // Indexing the map creates the completer. Its future is taken before the signal, because
  // hostFolderChosen() erases the entry and may already run inside a handler.
  const Future<std::optional<std::string>> chosen = scope->m_hostFolderPickers[picker].future();
  // Loading is started but not awaited, so the picker is requested without waiting for the folder
  // list.
  launch(provider->load(std::move(initialPath)), "list the host's folders");
  Q_EMIT scope->hostFolderPickerRequested(picker);
  co_return co_await chosen;
}

void ProjectsScope::hostFolderChosen(QObject* picker, const QVariant& path) {
  const auto it = m_hostFolderPickers.find(picker);
  if (it == m_hostFolderPickers.end()) return;
  const Completer<std::optional<std::string>> chosen = it->second;
  m_hostFolderPickers.erase(it);
  picker->deleteLater();
  // Undefined, null and an empty text all count as closed without a choice; any other value is
  // passed on as the path.
  const QString folder = path.isValid() && !path.isNull() ? path.toString() : QString();
  chosen.tryComplete(folder.isEmpty() ? std::nullopt : std::optional(folder.toStdString()));
}

// ---- The folder dialog and the connection sheet

QCoro::Task<std::optional<std::string>> ProjectsScope::askFolder(
    QPointer<ProjectsScope> scope, std::optional<std::string> initialPath) {
  if (!scope) co_return std::nullopt;
  // Only one folder question can be open. A new one ends the earlier with nothing, so its caller
  // does not wait forever once its completer is replaced.
  if (scope->m_folderAnswer) scope->m_folderAnswer->tryComplete(std::nullopt);
  scope->m_folderAnswer.emplace();
  const Future<std::optional<std::string>> answer = scope->m_folderAnswer->future();
  Q_EMIT scope->folderDialogRequested(
      initialPath ? QUrl::fromLocalFile(QString::fromStdString(*initialPath)) : QUrl());
  co_return co_await answer;
}

void ProjectsScope::setFolderDialog(QObject* dialog) {
  // Setting the same dialog again emits nothing, so a repeated assignment from QML does not set
  // its bindings off.
  if (m_folderDialog == dialog) return;
  m_folderDialog = dialog;
  Q_EMIT folderDialogChanged();
}

void ProjectsScope::answerFolder(const QUrl& folder) {
  // An answer with no open question is ignored, for example a second report from the same dialog.
  if (!m_folderAnswer) return;
  const Completer<std::optional<std::string>> answer = *m_folderAnswer;
  // Cleared before the answer is given: a caller that resumes may ask for another folder straight
  // away, and clearing afterwards would throw that new question away.
  m_folderAnswer.reset();
  if (folder.isEmpty()) {
    answer.tryComplete(std::nullopt);
    return;
  }
  // A local address is reduced to its plain file path; any other kind is passed on as its full
  // text.
  answer.tryComplete(folder.isLocalFile() ? folder.toLocalFile().toStdString()
                                          : folder.toString().toStdString());
}

// Shows the sheet and waits for sheetClosed(), which supplies the sheet's own result. After the
// await nothing of the scope is touched, so it can also finish when the scope's destructor gives
// the answer.
QCoro::Task<std::optional<RivuRepositoryProjectCreation>> ProjectsScope::presentConnectionSheet(
    QPointer<ProjectsScope> scope, std::shared_ptr<RepositoryConnectionSheetState> state) {
  if (!scope) co_return std::nullopt;
  auto* sheet = new RepositoryConnectionSheetView(std::move(state), scope->m_deps.resolver, scope);
  const Future<std::optional<RivuRepositoryProjectCreation>> closed =
      scope->m_connectionSheets[sheet].future();
  Q_EMIT scope->connectionSheetRequested(sheet);
  co_return co_await closed;
}

}  // namespace trevix
