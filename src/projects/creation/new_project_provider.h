#pragma once

// The entered values of one new-project sheet, their validation at Create, and the sheet's folder
// and icon choices.
//
// Lifetime: held by std::shared_ptr by its sheet and disposed with it; its tasks notify nothing
// once it is disposed. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "projects/creation/project_folder_choice.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <string>

namespace trevix {

enum class ProjectCreationError { nameRequired, prefixInvalid, iconImportFailed };

// The sheet's values as the editor shows them.
struct NewProjectView {
  std::string name;
  std::string prefix;
  std::string description;
  std::string iconKey;
  std::string colorKey;
  std::optional<ProjectFolderChoice> folder;
  std::optional<ProjectCreationError> error;
  std::exception_ptr failure;
  bool choosingFolder = false;
  bool creating = false;
  bool persistingIcon = false;
};

class NewProjectProvider : public Listenable {
 public:
  virtual NewProjectView view() const = 0;
  virtual void editName(std::string name) = 0;
  // Marks the prefix as the user's own; does not notify.
  virtual void editPrefix(std::string prefix) = 0;
  // Does not notify.
  virtual void editDescription(std::string description) = 0;
  virtual void editColor(std::string colorKey) = 0;
  virtual QCoro::Task<void> chooseIcon(std::string iconKey,
                                       std::optional<std::string> sourcePath) = 0;
  virtual QCoro::Task<void> chooseFolder() = 0;
  // Whether the creation started and the sheet may close.
  virtual bool create() = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
