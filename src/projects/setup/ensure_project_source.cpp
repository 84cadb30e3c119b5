/*
 * Answers whether a project has a linked code folder, opening the relink dialog when it has none
 * or when the caller wants a new choice; without any project the answer is false.
 */
#include "projects/setup/ensure_project_source.h"

#include "projects/connection/project_dialogs.h"
#include "projects/source/project_source_provider.h"

namespace trevix {

QCoro::Task<bool> ensureProjectSource(std::shared_ptr<ProjectSourceProvider> source,
                                      std::shared_ptr<ProjectDialogs> dialogs,
                                      std::optional<RivuProject> project, bool chooseFolder) {
  if (!project) project = source->project();
  if (!project) co_return false;
  if (!chooseFolder) {
    std::optional<ProjectFolderStatus> status;
    try {
      status = co_await source->loadFolder(*project);
    } catch (...) {
      // Counts as an unlinked folder: the relink flow below lets the user choose one.
    }
    if (status && status->linked) co_return true;
  }
  // The source may have been disposed while loadFolder() was awaited; no dialog opens then.
  if (!dialogs || source->isDisposed()) co_return false;
  co_return co_await dialogs->relinkFolder(*project);
}

}  // namespace trevix
