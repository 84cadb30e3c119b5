/*
 * Reads and writes the lane-state file under path checks, a lock and a comparison with the
 * expected record. Both ways of writing go through one routine that verifies the path, creates the
 * folder, verifies again, and then locks, re-reads, compares and writes in a single offloaded
 * step. Reading takes no lock, which works because new content appears under the final name only
 * by a rename. Failures come out as exceptions when the task is awaited.
 */
#include "platform/git/rivu_main_chat_lane_state_store.h"

#include "platform/git/rivu_main_chat_lane_descriptor.h"
#include "platform/rivu_platform_foundation_exception.h"

#include "base/async/blocking.h"
#include "base/error.h"
#include "base/files.h"
#include "base/value.h"

#include <filesystem>

namespace trevix {

namespace {
// A missing entry is fine because the first write creates it. Directories and other kinds of entry
// are refused.
bool isAbsentOrRegular(const std::string& path) {
  const EntryKind kind = entryKind(path);
  return kind == EntryKind::Missing || kind == EntryKind::File;
}
}  // namespace

QCoro::Task<void> RivuMainChatLaneStateStore::requireManagedStateFile(
    RivuMainChatLaneDescriptor descriptor) const {
  // Coroutine parameters and locals live in the coroutine frame, so these copies do not depend on
  // the caller's objects while the verifier is awaited.
  std::vector<std::string> candidates{descriptor.stateFilePath()};
  std::string root = descriptor.stateRootDirectory();
  co_await m_verifier.requireManagedDirectories(std::move(candidates), std::move(root));
}

QCoro::Task<void> RivuMainChatLaneStateStore::requireSafeToCreateFolders(
    RivuMainChatLaneDescriptor descriptor) const {
  // The state folder lies below the root, so its nearest existing ancestor is inside the root
  // exactly when the root exists: then what exists must resolve inside the root. Otherwise
  // nothing below the root exists yet, and every folder down from there is made fresh.
  std::error_code ignored;
  if (std::filesystem::is_directory(descriptor.stateRootDirectory(), ignored)) {
    co_await requireManagedStateFile(std::move(descriptor));
  }
}

QCoro::Task<std::optional<RivuMainChatLaneState>> RivuMainChatLaneStateStore::read(
    RivuMainChatLaneDescriptor descriptor) const {
  co_await requireManagedStateFile(descriptor);
  // The descriptor is captured by copy because the lambda runs outside this coroutine, on a
  // blocking worker.
  auto work = [descriptor] { return readStateFile(descriptor); };
  std::optional<RivuMainChatLaneState> state = co_await runBlocking(std::move(work));
  co_return state;
}

// Returns an empty optional only when there is no file. A file that is damaged or owned by another
// lane throws, so callers cannot mistake it for a fresh start and write over it. writeWithLock
// calls this directly because it is already running off the event loop.
std::optional<RivuMainChatLaneState> RivuMainChatLaneStateStore::readStateFile(
    const RivuMainChatLaneDescriptor& descriptor) {
  const std::string& path = descriptor.stateFilePath();
  const EntryKind kind = entryKind(path);
  if (kind == EntryKind::Missing) return std::nullopt;
  if (kind != EntryKind::File) {
    throw RivuPlatformFoundationException(
        "main_chat_lane_state_path_unsafe",
        "The Main Chat lane state path is not an app-owned regular file.");
  }
  try {
    const Value value = parseJson(readRegularFile(path));
    if (!value.is_object()) throw Error("format_error", "Expected a JSON object.");
    RivuMainChatLaneState state = RivuMainChatLaneState::fromMap(value);
    // Uses the looser ownership test so that a state from an earlier generation can still be read;
    // callers that need the same generation use requireBelongsTo.
    if (!state.belongsTo(descriptor)) {
      throw RivuPlatformFoundationException(
          "main_chat_lane_state_owner_mismatch",
          "The local Main Chat lane state belongs to another project or repository.");
    }
    return state;
  } catch (const RivuPlatformFoundationException&) {
    // This handler stands first so that specific codes, such as an owner mismatch or an
    // unsupported schema, reach the caller as they are. Other standard exceptions are wrapped
    // below as unreadable.
    throw;
  } catch (const std::exception& error) {
    throw RivuPlatformFoundationException(
        "main_chat_lane_state_unreadable",
        std::string("The local Main Chat lane state is unreadable and was left untouched: ") +
            error.what());
  }
}

QCoro::Task<void> RivuMainChatLaneStateStore::create(RivuMainChatLaneDescriptor descriptor,
                                                       RivuMainChatLaneState state) const {
  // The first state must match the descriptor's generation as well as its ids. The exception
  // surfaces when the returned task is awaited.
  state.requireBelongsTo(descriptor);
  std::optional<RivuMainChatLaneState> noExpectation;
  co_await writeWithLock(std::move(descriptor), std::move(state), std::move(noExpectation), true);
}

QCoro::Task<void> RivuMainChatLaneStateStore::replace(RivuMainChatLaneDescriptor descriptor,
                                                        RivuMainChatLaneState expected,
                                                        RivuMainChatLaneState replacement) const {
  expected.requireBelongsTo(descriptor);
  // The expected state must match the descriptor's generation, but the replacement needs only the
  // same owner ids. That lets a replacement move the lane on to another generation.
  if (!replacement.belongsTo(descriptor)) {
    throw RivuPlatformFoundationException(
        "main_chat_lane_state_owner_changed",
        "A Main Chat lane state replacement cannot change its workspace, repository, project, "
        "or lane identity.");
  }
  std::optional<RivuMainChatLaneState> expectation(std::move(expected));
  co_await writeWithLock(std::move(descriptor), std::move(replacement), std::move(expectation));
}

// With an expected state the file must still hold it; with requireAbsent there must be no file.
// With neither, the current content is read and checked for ownership but then replaced without
// comparison.
QCoro::Task<void> RivuMainChatLaneStateStore::writeWithLock(
    RivuMainChatLaneDescriptor descriptor, RivuMainChatLaneState state,
    std::optional<RivuMainChatLaneState> expectedState, bool requireAbsent) const {
  // Checked before the folders are made too, so that none is created through a link that leads
  // out of the managed root.
  co_await requireSafeToCreateFolders(descriptor);
  auto makeFolder = [dir = descriptor.stateDirectory()] {
    std::error_code error;
    // An existing folder is not an error, so repeated writes pass through here unchanged.
    std::filesystem::create_directories(dir, error);
    if (error) {
      throw Error("folder_create_failed",
                  "Creating the folder " + dir + " failed: " + error.message() + ".");
    }
  };
  co_await runBlocking(std::move(makeFolder));
  // Repeated because the first check is skipped when the root does not exist, and because the
  // folders are now there to be resolved.
  co_await requireManagedStateFile(descriptor);
  // Locking, reading, comparing and writing stay in one block under one lock. Splitting them would
  // let another writer change the file between the comparison and the write.
  auto write = [descriptor, state, expectedState, requireAbsent] {
    const std::string lockPath = descriptor.stateFilePath() + ".lock";
    requireRegularOrAbsent("mainChatStateLock", lockPath);
    // Never waits: a writer in another process makes this one fail at once. The lock is
    // released when `lock` goes away, on every path out of this block.
    // The lock file is never emptied: a hard link at its name must lose nothing.
    std::optional<FileLock> lock = FileLock::tryLock(lockPath);
    if (!lock) {
      throw Error("file_lock_failed", "Locking " + lockPath +
                                          " failed: another writer holds the Main Chat lane state.");
    }
    // Read only after the lock is held; a state read earlier could already have been replaced.
    const std::optional<RivuMainChatLaneState> current = readStateFile(descriptor);
    if (requireAbsent && current) {
      throw RivuPlatformFoundationException(
          "main_chat_lane_state_already_exists",
          "A local Main Chat lane state already exists for this project.");
    }
    // A missing file also counts as changed: a caller that expects a record does not recreate one
    // that has disappeared.
    if (expectedState && (!current || !current->hasSameRecoveryRecordAs(*expectedState))) {
      throw RivuPlatformFoundationException(
          "main_chat_lane_state_changed",
          "The local Main Chat lane state changed before this update and was left untouched.");
    }
    writeAtomically(descriptor, state);
  };
  co_await runBlocking(std::move(write));
}

void RivuMainChatLaneStateStore::requireRegularOrAbsent(const std::string& label,
                                                          const std::string& path) {
  if (!isAbsentOrRegular(path)) {
    throw RivuPlatformFoundationException("main_chat_lane_state_path_unsafe",
                                          label + " must be an app-owned regular file.");
  }
}

// Neither locks nor compares; writeWithLock does both before calling it, and a direct caller has
// to hold the lock itself.
void RivuMainChatLaneStateStore::writeAtomically(const RivuMainChatLaneDescriptor& descriptor,
                                                   const RivuMainChatLaneState& state) {
  const std::string& path = descriptor.stateFilePath();
  const std::string pending = path + ".pending";
  // The target is checked again right before writing, so that a directory or other special entry
  // at that name gives a clear error and is not written to.
  requireRegularOrAbsent("mainChatStateFile", path);
  requireRegularOrAbsent("mainChatPendingStateFile", pending);
  // The content reaches the final name only by the rename; the folder is flushed as well.
  writeFileAtomically(path, toJson(state.toMap(), JsonStyle::Compact, TrailingNewline::Yes),
                      ".pending", FolderSync::Yes);
}

}  // namespace trevix
