#pragma once

// One open project settings sheet: a draft of the project that the user edits field by field
// (fields named by their map keys), the rules that decide when an edit is written, a save loop
// that writes at most one change set at a time, and the project's code folder on the machine that
// runs its work (its status, relinking). There is no Save button: text fields save when they lose
// focus or are submitted, everything else at once, and closing the sheet flushes what is left.
//
// Lifetime: made by the sheet's container and held by std::shared_ptr; dispose() when the sheet
// closes. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "base/value.h"
#include "models/rivu_project.h"
#include "projects/source/project_folder_status.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ProjectSettingsProvider : public Listenable {
 public:
  // Opens the relink flow; true when the user linked a new folder.
  using RelinkDialog = std::function<QCoro::Task<bool>()>;

  virtual const RivuProject& project() const = 0;
  // The project as the catalog shows it now (with its pending changes), else the draft.
  virtual RivuProject current() const = 0;
  // Keys changed in the draft and not yet confirmed as saved, in the order first edited.
  virtual const std::vector<std::string>& editedFields() const = 0;
  virtual std::exception_ptr saveError() const = 0;
  virtual std::exception_ptr folderError() const = 0;
  virtual const std::optional<ProjectFolderStatus>& folderStatus() const = 0;
  virtual bool loadingFolder() const = 0;
  virtual bool relinkingFolder() const = 0;
  virtual bool canConfigureFolder() const = 0;
  virtual bool deleting() const = 0;
  virtual const std::optional<std::string>& pendingIconImage() const = 0;

  virtual void edit(const std::string& key, Value value) = 0;
  virtual void focusChanged(const std::string& key, bool focused) = 0;
  // Stores the image to import at the next save (or clears it) and edits "iconKey".
  virtual void chooseIcon(std::string iconKey, std::optional<std::string> imagePath) = 0;
  virtual void save() = 0;
  virtual QCoro::Task<void> relink(RelinkDialog dialog) = 0;
  virtual void setDeleting(bool deleting) = 0;
  virtual void deleteProject() = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
