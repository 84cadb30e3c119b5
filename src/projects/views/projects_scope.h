#pragma once

// The projects feature's scope of one account's workspace: it makes the project source over the
// account's catalog and the project dialogs, and offers QML the left panel's project list (its
// rows with their marks, status line, New project control and failure notices). New project
// prepares a creation provider and asks QML to show the new-project sheet, or a notice when that
// fails; a project's settings sheet, the icon picker, the host folder picker, the folder dialog
// and the repository connection sheet are asked for the same way, and their answers come back
// through its invokables.
//
// Lifetime: made by the composition for one catalog (another account makes another scope) and
// destroyed with the account's views; the source is disposed with it, and every dialog or sheet
// still waiting ends with nothing. Creations it started continue in the catalog, and a settings
// sheet's last edits are still written. Runs on the GUI thread.

#include "base/async/future.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_conversation.h"
#include "projects/appearance/project_icon_file.h"
#include "projects/connection/repository_folder_services.h"
#include "projects/source/project_source_provider_impl.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtGui/QColor>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QQuickItem;

namespace trevix {

class ProjectCatalogProviderImpl;
class ProjectCreationProviderImpl;
class ProjectDialogs;
class ProjectExecutionAccess;
class ProjectRowsModel;
class RivuHostFolderGatewayImpl;
class ProjectsGateway;
class RepositoryConnectionSheetState;
class StringResolver;
class StringValue;

class ProjectsScope final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* rows READ rows CONSTANT)
  // The desktop's folder dialog, made once by the view over the window's outermost item: it
  // outlives the list view, which the left panel may make anew while the dialog shows.
  Q_PROPERTY(
      QObject* folderDialog READ folderDialog WRITE setFolderDialog NOTIFY folderDialogChanged)
  Q_PROPERTY(QString heading READ heading CONSTANT)
  Q_PROPERTY(QString newProjectLabel READ newProjectLabel CONSTANT)
  Q_PROPERTY(bool showsStatus READ showsStatus NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool showsCreationFailure READ showsCreationFailure NOTIFY changed)
  Q_PROPERTY(QString creationFailureTitle READ creationFailureTitle CONSTANT)
  Q_PROPERTY(QString creationFailureText READ creationFailureText NOTIFY changed)
  Q_PROPERTY(bool showsDeletionFailure READ showsDeletionFailure NOTIFY changed)
  Q_PROPERTY(QString deletionFailureTitle READ deletionFailureTitle NOTIFY changed)
  Q_PROPERTY(QString deletionFailureText READ deletionFailureText NOTIFY changed)
  Q_PROPERTY(QString dismissLabel READ dismissLabel CONSTANT)

 public:
  struct Dependencies {
    std::shared_ptr<ProjectCatalogProviderImpl> catalog;
    std::shared_ptr<ProjectsGateway> gateway;
    std::shared_ptr<ProjectExecutionAccess> execution;
    ProjectSourceProviderImpl::ActiveConversation activeConversation;
    // The shell's selection of a project from a row.
    std::function<void(std::string projectId)> openProject;
    // This machine's command runner and the host's folder operations; the folder dialog is the
    // scope's own.
    RepositoryFolderServices folders;
    // Where this machine keeps imported project icons.
    ProjectIconFile icons{std::filesystem::path()};
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
    std::shared_ptr<const StringResolver> resolver;
  };

  explicit ProjectsScope(Dependencies dependencies, QObject* parent = nullptr);
  ~ProjectsScope() override;

  QObject* rows() const;
  ProjectRowsModel* rowsModel() const { return m_rows; }
  QString heading() const;
  QString newProjectLabel() const;
  bool showsStatus() const;
  bool loading() const;
  QString statusText() const;
  bool showsCreationFailure() const;
  QString creationFailureTitle() const;
  QString creationFailureText() const;
  bool showsDeletionFailure() const;
  QString deletionFailureTitle() const;
  QString deletionFailureText() const;
  QString dismissLabel() const;

  const std::shared_ptr<ProjectSourceProviderImpl>& source() const { return m_source; }
  const std::shared_ptr<ProjectDialogs>& dialogs() const { return m_dialogs; }
  const ProjectIconFile& icons() const { return m_deps.icons; }

  // The settings sheet of a project (the selected one without one), selecting it first when
  // asked; nothing opens without a project.
  void openSettingsOf(std::optional<RivuProject> project, bool selectsProject);
  // Whether the project (the selected one without one) has a linked code folder at the end,
  // asking for one through the relink flow when it has none or `chooseFolder` says so.
  QCoro::Task<bool> ensureProjectSource(std::optional<RivuProject> project, bool chooseFolder);

  // The New project control (and the chat's Create project).
  Q_INVOKABLE void openNewProject();
  Q_INVOKABLE void openRow(const QString& projectId);
  // A row's settings action: that project's settings, leaving the selection alone.
  Q_INVOKABLE void openRowSettings(const QString& projectId);
  // The chat header's and the right pane's: the selected project's settings.
  Q_INVOKABLE void openProjectSettings();
  // A ProjectIconPickerView for a sheet QML shows; sheetClosed() ends it.
  Q_INVOKABLE QObject* iconPicker(const QString& colorKey, const QString& iconKey);
  // The component of one of the module's sheets (a file name in TrevixProjects), made once in
  // `place`'s engine without a creation context: a sheet made from it lives on when the view that
  // opened it is made anew (the left panel reloads its list).
  Q_INVOKABLE QObject* sheetComponent(QQuickItem* place, const QString& file);
  // The host folder picker's answer: the chosen path, or undefined when it was closed.
  Q_INVOKABLE void hostFolderChosen(QObject* picker, const QVariant& path);
  Q_INVOKABLE void dismissCreationFailure();
  Q_INVOKABLE void dismissDeletionFailure();
  // The folder dialog's answer; an empty address when the user cancelled.
  Q_INVOKABLE void answerFolder(const QUrl& folder);
  // A sheet this scope asked for has closed, however.
  Q_INVOKABLE void sheetClosed(QObject* sheet);

  QObject* folderDialog() const { return m_folderDialog.data(); }
  void setFolderDialog(QObject* dialog);

 Q_SIGNALS:
  void changed();
  // A NewProjectSheetView to show.
  void newProjectSheetRequested(QObject* sheet);
  // A RepositoryConnectionSheetView to show.
  void connectionSheetRequested(QObject* sheet);
  // A ProjectSettingsSheetView to show.
  void settingsSheetRequested(QObject* sheet);
  // A HostFolderPickerView to show; its answer comes back through hostFolderChosen().
  void hostFolderPickerRequested(QObject* picker);
  void noticeRequested(const QString& title, const QString& message, const QString& closeLabel,
                       const QString& confirmLabel);
  // The desktop's folder dialog, at `initialFolder` when it is not empty.
  void folderDialogRequested(const QUrl& initialFolder);
  void folderDialogChanged();

 private:
  static QCoro::Task<void> prepareNewProject(QPointer<ProjectsScope> scope,
                                             std::shared_ptr<ProjectSourceProviderImpl> source);
  static QCoro::Task<std::optional<std::string>> askFolder(QPointer<ProjectsScope> scope,
                                                           std::optional<std::string> initialPath);
  static QCoro::Task<std::optional<RivuRepositoryProjectCreation>> presentConnectionSheet(
      QPointer<ProjectsScope> scope, std::shared_ptr<RepositoryConnectionSheetState> state);
  static QCoro::Task<std::optional<std::string>> chooseHostFolder(
      QPointer<ProjectsScope> scope, std::shared_ptr<RivuHostFolderGatewayImpl> hostFolders,
      std::optional<std::string> initialPath);
  static QCoro::Task<void> presentSettings(QPointer<ProjectsScope> scope, RivuProject project,
                                           bool selectsProject);
  HostFolderChooser hostFolderChooser();
  void showNewProjectSheet(std::shared_ptr<ProjectCreationProviderImpl> creation);
  QString resolved(const StringValue& value) const;
  void refresh();

  Dependencies m_deps;
  std::shared_ptr<ProjectSourceProviderImpl> m_source;
  std::shared_ptr<ProjectDialogs> m_dialogs;
  ProjectRowsModel* m_rows = nullptr;
  Listenable::ListenerId m_listener = 0;
  std::optional<Completer<std::optional<std::string>>> m_folderAnswer;
  QPointer<QObject> m_folderDialog;
  std::map<QObject*, Completer<std::optional<RivuRepositoryProjectCreation>>> m_connectionSheets;
  std::map<QObject*, bool> m_newProjectSheets;
  // Sheets and pickers deleted when they close.
  std::map<QObject*, bool> m_ownedSheets;
  std::map<QObject*, Completer<std::optional<std::string>>> m_hostFolderPickers;
  std::map<QString, QObject*> m_sheetComponents;
};

}  // namespace trevix
