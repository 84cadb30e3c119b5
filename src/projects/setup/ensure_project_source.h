#pragma once

// Makes sure a project has a linked code folder before work starts: the project's folder status
// decides, and without a linked folder (or when the user asks to choose one) the relink flow of
// the project dialogs opens. The ticket board asks before it starts work, the chat's source
// recovery with the folder choice.
//
// Lifetime: a task its caller awaits; it holds the source and the dialogs (shared) while it runs.

#include "models/rivu_project.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace trevix {

class ProjectDialogs;
class ProjectSourceProvider;

// True when the project (else the selected one) has a linked code folder at the end; false
// without a project. A failed folder load counts as an unlinked folder; errors of the relink flow
// reach the caller.
QCoro::Task<bool> ensureProjectSource(std::shared_ptr<ProjectSourceProvider> source,
                                      std::shared_ptr<ProjectDialogs> dialogs,
                                      std::optional<RivuProject> project, bool chooseFolder);

}  // namespace trevix
