#pragma once

// This machine's folder choice for a project: the desktop's folder dialog, with the chosen
// folder's symbolic links resolved and, for a project folder, kept inside its repository.
//
// Lifetime: a value; its dialog function belongs to the views that made it. Runs on the
// engine's event loop.

#include "projects/connection/repository_folder_services.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace trevix {

class RepositoryPathPicker {
 public:
  explicit RepositoryPathPicker(RepositoryFolderDialog dialog) : m_dialog(std::move(dialog)) {}

  // The chosen folder, links resolved, when it exists; nothing when cancelled or gone.
  QCoro::Task<std::optional<std::string>> chooseCheckoutPath() const;
  // The dialog opened at the repository folder `initialPath` (which must exist:
  // "repository_checkout_unavailable"); the chosen folder when it is that folder or lies below
  // it, else "project_root_outside_repository"; nothing when cancelled or gone.
  QCoro::Task<std::optional<std::string>> chooseProjectPath(std::string initialPath) const;

  // The folder with its links resolved, when it exists.
  static std::optional<std::string> resolvedFolder(const std::string& path);

 private:
  RepositoryFolderDialog m_dialog;
};

}  // namespace trevix
