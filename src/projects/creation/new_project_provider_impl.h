#pragma once

// The new-project sheet's state over one creation provider: the name (deriving the ticket
// prefix until the user edits the prefix field), the prefix, description, icon and colour, the
// chosen code folder, and Create's validation: a name, and a resolved prefix of a letter and 1
// to 7 letters or digits.
//
// Lifetime: held by std::shared_ptr by the sheet; dispose() disposes the creation provider, and
// its tasks notify no more once it is disposed. A custom icon is imported by the importer it is
// given (the icon files of this machine); without one a source file fails as an import. Runs on
// the engine's event loop.

#include "projects/creation/new_project_provider.h"

#include <functional>
#include <memory>

namespace trevix {

class ProjectCreationProvider;

class NewProjectProviderImpl final : public NewProjectProvider,
                                     public std::enable_shared_from_this<NewProjectProviderImpl> {
 public:
  static constexpr std::string_view kDefaultIconKey = "catalog:material:rivu_rounded";
  static constexpr std::string_view kDefaultColorKey = "amber";

  // Copies an icon file into the device's icon folder and yields its icon key.
  using IconImporter = std::function<QCoro::Task<std::string>(std::string sourcePath)>;

  static std::shared_ptr<NewProjectProviderImpl> create(
      std::shared_ptr<ProjectCreationProvider> creation, IconImporter importIcon = {});

  NewProjectView view() const override { return m_view; }
  void editName(std::string name) override;
  void editPrefix(std::string prefix) override;
  void editDescription(std::string description) override;
  void editColor(std::string colorKey) override;
  QCoro::Task<void> chooseIcon(std::string iconKey, std::optional<std::string> sourcePath) override;
  QCoro::Task<void> chooseFolder() override;
  bool create() override;
  void dispose() override;

  bool prefixEdited() const { return m_prefixEdited; }

 private:
  NewProjectProviderImpl(std::shared_ptr<ProjectCreationProvider> creation,
                         IconImporter importIcon);
  void notifySafely();

  std::shared_ptr<ProjectCreationProvider> m_creation;
  IconImporter m_importIcon;
  NewProjectView m_view;
  bool m_prefixEdited = false;
};

}  // namespace trevix
