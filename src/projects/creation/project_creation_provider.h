#pragma once

// One opening of the new-project sheet: its code folder choice and the start of a creation.
//
// Lifetime: held by std::shared_ptr by the sheet's state and disposed with it; a creation it
// started belongs to the catalog and goes on. Runs on the engine's event loop.

#include "projects/creation/project_folder_choice.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class ProjectCreationProvider {
 public:
  virtual ~ProjectCreationProvider() = default;

  // The chosen folder (kept for the next creation), or nothing when the user cancelled; a later
  // choice replaces an earlier one. Failures reach the caller.
  virtual QCoro::Task<std::optional<ProjectFolderChoice>> chooseFolder() = 0;
  // Starts the creation and returns at once; throws only when the catalog refuses to start it.
  virtual void create(std::string colorKey, std::string description, std::string iconKey,
                      std::string name, std::string ticketPrefix) = 0;
  virtual std::string resolveTicketPrefix(std::string_view name, std::string_view prefix) const = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
