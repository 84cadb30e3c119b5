#pragma once

// The projects feature's scope of one account's workspace: it makes the project source over the
// account's catalog and the project dialogs, and offers QML the left panel's project list (its
// rows, status line, New project control and failure notices). New project prepares a creation
// provider and asks QML to show the new-project sheet, or a notice when that fails; the folder
// dialog and the repository connection sheet are asked for the same way, and their answers come
// back through its invokables.
//
// Lifetime: made by the composition for one catalog (another account makes another scope) and
// destroyed with the account's views; the source is disposed with it, and every dialog or sheet
// still waiting ends with nothing. Creations it started continue in the catalog. Runs on the
// GUI thread.

#include "base/async/future.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_conversation.h"
#include "projects/connection/repository_folder_services.h"
#include "projects/source/project_source_provider_impl.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtGui/QColor>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ProjectCatalogProviderImpl;
class ProjectCreationProviderImpl;
class ProjectDialogs;
class ProjectExecutionAccess;
class ProjectRowsModel;
class ProjectsGateway;
class RepositoryConnectionSheetState;
class StringResolver;
class StringValue;

class ProjectsScope final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* rows READ rows CONSTANT)
  Q_PROPERTY(QString heading READ heading CONSTANT)
  Q_PROPERTY(QString newProjectLabel READ newProjectLabel CONSTANT)
  Q_PROPERTY(QColor markColor READ markColor CONSTANT)
  Q_PROPERTY(int markGlyph READ markGlyph CONSTANT)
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
  QColor markColor() const;
  int markGlyph() const;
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

  // The New project control (and the chat's Create project).
  Q_INVOKABLE void openNewProject();
  Q_INVOKABLE void openRow(const QString& projectId);
  Q_INVOKABLE void dismissCreationFailure();
  Q_INVOKABLE void dismissDeletionFailure();
  // The folder dialog's answer; an empty address when the user cancelled.
  Q_INVOKABLE void answerFolder(const QUrl& folder);
  // A sheet this scope asked for has closed, however.
  Q_INVOKABLE void sheetClosed(QObject* sheet);

 Q_SIGNALS:
  void changed();
  // A NewProjectSheetView to show.
  void newProjectSheetRequested(QObject* sheet);
  // A RepositoryConnectionSheetView to show.
  void connectionSheetRequested(QObject* sheet);
  void noticeRequested(const QString& title, const QString& message, const QString& closeLabel,
                       const QString& confirmLabel);
  // The desktop's folder dialog, at `initialFolder` when it is not empty.
  void folderDialogRequested(const QUrl& initialFolder);

 private:
  static QCoro::Task<void> prepareNewProject(QPointer<ProjectsScope> scope,
                                             std::shared_ptr<ProjectSourceProviderImpl> source);
  static QCoro::Task<std::optional<std::string>> askFolder(QPointer<ProjectsScope> scope,
                                                           std::optional<std::string> initialPath);
  static QCoro::Task<std::optional<RivuRepositoryProjectCreation>> presentConnectionSheet(
      QPointer<ProjectsScope> scope, std::shared_ptr<RepositoryConnectionSheetState> state);
  void showNewProjectSheet(std::shared_ptr<ProjectCreationProviderImpl> creation);
  QString resolved(const StringValue& value) const;
  void refresh();

  Dependencies m_deps;
  std::shared_ptr<ProjectSourceProviderImpl> m_source;
  std::shared_ptr<ProjectDialogs> m_dialogs;
  ProjectRowsModel* m_rows = nullptr;
  Listenable::ListenerId m_listener = 0;
  std::optional<Completer<std::optional<std::string>>> m_folderAnswer;
  std::map<QObject*, Completer<std::optional<RivuRepositoryProjectCreation>>> m_connectionSheets;
  std::map<QObject*, bool> m_newProjectSheets;
};

}  // namespace trevix
