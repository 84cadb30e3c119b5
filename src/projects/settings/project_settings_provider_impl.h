#pragma once

// The project settings provider over the left panel's project source: saving goes through the
// source's updateProject (the catalog's prediction, then the backend), deleting through its
// startProjectDeletion; it never talks to the backend itself. Changes made elsewhere show in
// every field the user is not editing.
//
// Lifetime: made for one sheet and held by std::shared_ptr. The save loop holds the provider
// while it runs, on purpose: dispose() flushes the edits of fields that still had focus, and the
// loop keeps writing until no request is left, after the sheet has gone (it notifies no one
// then). Folder loads keep a WeakGuard and neither start nor apply after dispose(). The project
// source is shared, neither owned nor disposed here. Runs on the engine's event loop.

#include "projects/appearance/project_icon_file.h"
#include "projects/settings/project_settings_provider.h"

#include <cstdint>
#include <memory>

namespace trevix {

class ProjectSourceProvider;

class ProjectSettingsProviderImpl final
    : public ProjectSettingsProvider,
      public std::enable_shared_from_this<ProjectSettingsProviderImpl> {
 public:
  static std::shared_ptr<ProjectSettingsProviderImpl> create(
      RivuProject project, std::shared_ptr<ProjectSourceProvider> source, ProjectIconFile icons);
  ~ProjectSettingsProviderImpl() override;

  const RivuProject& project() const override { return m_project; }
  RivuProject current() const override;
  const std::vector<std::string>& editedFields() const override { return m_editedFields; }
  std::exception_ptr saveError() const override { return m_saveError; }
  std::exception_ptr folderError() const override { return m_folderError; }
  const std::optional<ProjectFolderStatus>& folderStatus() const override {
    return m_folderStatus;
  }
  bool loadingFolder() const override { return m_loadingFolder; }
  bool relinkingFolder() const override { return m_relinkingFolder; }
  bool canConfigureFolder() const override;
  bool deleting() const override { return m_deleting; }
  const std::optional<std::string>& pendingIconImage() const override {
    return m_pendingIconImage;
  }
  // The save loop is running.
  bool saving() const { return m_saving; }

  void edit(const std::string& key, Value value) override;
  void focusChanged(const std::string& key, bool focused) override;
  void chooseIcon(std::string iconKey, std::optional<std::string> imagePath) override;
  void save() override;
  QCoro::Task<void> relink(RelinkDialog dialog) override;
  void setDeleting(bool deleting) override;
  void deleteProject() override;
  void dispose() override;

 private:
  ProjectSettingsProviderImpl(RivuProject project, std::shared_ptr<ProjectSourceProvider> source,
                              ProjectIconFile icons);
  void attach();
  void notifySafely();
  void synchronize();
  void synchronizeFolder();
  QCoro::Task<void> loadFolder();
  static QCoro::Task<void> saveLoop(std::shared_ptr<ProjectSettingsProviderImpl> self);
  QCoro::Task<void> persist(std::int64_t generation);
  std::vector<std::string> settledFields() const;
  void markEdited(const std::string& key);

  RivuProject m_project;
  std::shared_ptr<ProjectSourceProvider> m_source;
  ProjectIconFile m_icons;
  Listenable::ListenerId m_sourceListener = 0;
  std::vector<std::string> m_editedFields;
  std::vector<std::string> m_focusedFields;
  std::exception_ptr m_saveError;
  std::exception_ptr m_folderError;
  std::optional<ProjectFolderStatus> m_folderStatus;
  bool m_loadingFolder = false;
  bool m_relinkingFolder = false;
  bool m_deleting = false;
  std::optional<std::string> m_pendingIconImage;
  bool m_saving = false;
  bool m_saveRequested = false;
  std::int64_t m_saveGeneration = 0;
  // Disposed for the sheet (Listenable::isDisposed()); the save loop still runs.
  bool m_closed = false;
  std::optional<std::string> m_folderConnectionKey;
  std::int64_t m_folderGeneration = 0;
};

}  // namespace trevix
