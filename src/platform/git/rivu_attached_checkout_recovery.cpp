/*
 * Checks a recovery request, loads the journal left in the worktree's recovery folder, if any, and
 * hands both to a transaction. A clean worktree may be fast-forwarded; whatever that declines goes
 * through the full recovery. The returned trail covers the commands of both attempts, since they
 * share one transaction.
 */
#include "platform/git/rivu_attached_checkout_recovery.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/value.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/rivu_attached_checkout_recovery_transaction.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <filesystem>
#include <utility>

namespace trevix {

using Transaction = RivuAttachedCheckoutRecoveryTransaction;

RivuAttachedCheckoutRecovery::RivuAttachedCheckoutRecovery(RivuPlatformCommandRunner& runner,
                                                           Clock& clock, std::string* ownBirth)
    : m_runner(runner), m_clock(clock), m_ownBirth(ownBirth) {}

// Any kind of entry under the journal's name counts, not only a regular file, so something
// unexpected there is reported as pending rather than overlooked.
bool RivuAttachedCheckoutRecovery::hasPendingRecovery(const std::string& folder) {
  return entryKind(folder + "/" + std::string(Transaction::kJournalName)) != EntryKind::Missing;
}

// The digest turns a path of any length into one fixed folder name. It is taken over the text as
// given, so two spellings of the same directory lead to two different folders.
std::string RivuAttachedCheckoutRecovery::checkoutRecoveryDirectory(const std::string& worktree,
                                                                    const std::string& base) {
  return RivuPathSafety::joinAbsolute(base, {sha256Hex(worktree)});
}

QCoro::Task<RivuAttachedCheckoutRecovery::Trail> RivuAttachedCheckoutRecovery::recover(
    Request request) {
  const std::string worktree =
      RivuPathSafety::requireAbsolutePath("attachedWorktreeDirectory", request.worktree);
  const std::string folder =
      RivuPathSafety::requireAbsolutePath("attachedRecoveryDirectory", request.folder);
  const std::string target =
      RivuPathSafety::requireGitObjectId("attachedDefaultRevision", request.target);
  const std::string reference =
      RivuPathSafety::requireGitReference("attachedDefaultReference", request.reference);
  std::filesystem::create_directories(folder);

  // An empty object means that nothing is retained, and the transaction then captures the checkout
  // afresh. A journal file holding an empty object is treated alike.
  Value journal = Value::object();
  const std::string journalFile = folder + "/" + std::string(Transaction::kJournalName);
  if (entryKind(journalFile) != EntryKind::Missing) {
    journal = parseJson(readRegularFile(journalFile));
    if (!journal.is_object()) {
      throw RivuPlatformFoundationException(
          std::string(lane_failure::kInvalidAttachedRecoveryJournal),
          "The retained checkout recovery journal is not a JSON object.");
    }
  }
  if (!journal.empty()) {
    // Resuming another checkout's journal would apply its edits here, so a missing or different
    // directory stops the call before any command runs.
    const bool same = journal.contains("checkoutDirectory") &&
                      journal["checkoutDirectory"].is_string() &&
                      journal["checkoutDirectory"].get<std::string>() == worktree;
    if (!same) {
      throw RivuPlatformFoundationException(
          std::string(lane_failure::kAttachedMainSyncPending),
          "The retained checkout recovery belongs to another checkout.");
    }
  }
  // Target and reference come from this request, while a resumed journal keeps its own. The
  // transaction compares the two where that matters.
  Transaction transaction(m_runner, m_clock,
                          Transaction::Fields{.worktree = worktree,
                                              .target = target,
                                              .reference = reference,
                                              .folder = folder,
                                              .journal = std::move(journal),
                                              .resolver = std::move(request.resolver)},
                          m_ownBirth);
  // The fast path moves files and the branch, which a prepare-only request must not do.
  if (request.fastForwardFrom && !request.prepareOnly) {
    QCoro::Task<bool> fast = transaction.fastForward(*request.fastForwardFrom);
    // False means that the fast path changed nothing and saved no journal, so the full recovery
    // starts from the state loaded above.
    if (co_await std::move(fast)) co_return transaction.trail();
  }
  co_await transaction.recover(request.prepareOnly);
  co_return transaction.trail();
}

}  // namespace trevix
