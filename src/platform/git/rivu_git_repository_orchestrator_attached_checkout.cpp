/*
 * Brings a repository's attached checkout to a target revision through a synchronizer made for
 * that one call, and answers from the folders on disk whether an earlier synchronisation still has
 * to be recovered.
 */
#include "platform/git/rivu_git_repository_orchestrator.h"

#include "base/files.h"
#include "platform/git/rivu_attached_checkout_recovery.h"
#include "platform/git/rivu_attached_checkout_synchronizer.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <utility>

namespace trevix {

QCoro::Task<RivuGitRepositoryOrchestrator::Trail>
RivuGitRepositoryOrchestrator::synchronizeAttachedCheckout(Descriptor descriptor,
                                                           bool publishedToRemote,
                                                           PublicationConflictResolver resolver,
                                                           std::string target) const {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  // The synchronizer lives in this coroutine's frame. Awaiting its task here, instead of handing
  // the task back, keeps it alive until the work is done.
  RivuAttachedCheckoutSynchronizer synchronizer(m_runner, m_clock);
  co_return co_await synchronizer.synchronize(std::move(descriptor), publishedToRemote,
                                              std::move(resolver), std::move(target));
}

bool RivuGitRepositoryOrchestrator::hasPendingAttachedCheckoutSynchronization(
    const Descriptor& descriptor) {
  const std::string base =
      RivuPathSafety::joinAbsolute(descriptor.repositoryRootDirectory(),
                                   {std::string(RivuAttachedCheckoutRecovery::kFolderName)});
  // A missing base folder means nothing is pending, so a repository without recovery data gets a
  // plain no.
  if (entryKind(base) != EntryKind::Folder) return false;
  for (const FolderEntry& entry : listFolder(base)) {
    // Entries that are not folders are skipped, and the first folder with a pending recovery
    // settles the answer.
    if (entry.kind == EntryKind::Folder &&
        RivuAttachedCheckoutRecovery::hasPendingRecovery(base + "/" + entry.name)) {
      return true;
    }
  }
  return false;
}

}  // namespace trevix
