/*
 * Keeps the state of a Main Chat lane in a JSON file that is replaced as a whole. Creating and
 * replacing share one path: check the location, make the folder, check again, take a lock file,
 * compare the stored state with what the caller expects, then write a pending file and rename it
 * into place. Reading takes no lock, because the rename lets it see either the old file or the new
 * one. File work runs through runBlocking, on copies of the descriptor and states.
 */
#include "platform/rivu_io_main_chat_lane_state_store.h"

#include "platform/rivu_main_chat_lane_descriptor.h"
#include "platform/rivu_platform_foundation_exception.h"

#include "base/async/blocking.h"
#include "base/error.h"
#include "base/value.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trevix {

namespace {

// The error number is a parameter because it does not always come from errno: creating the folder
// reports it through an error_code.
[[noreturn]] void throwFileSystemError(const std::string& what, const std::string& path,
                                       int error) {
  throw Error("file_system_error", what + " failed for " + path + ": " + std::strerror(error));
}

enum class EntryType { absent, regular, other };

// lstat looks at the entry itself, so a symbolic link is "other" even if it leads to a regular
// file or to nothing. Only ENOENT means absent; a denied permission, for example, throws.
EntryType entryTypeWithoutFollowing(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryType::absent;
    throwFileSystemError("Inspecting the file", path, errno);
  }
  return S_ISREG(st.st_mode) ? EntryType::regular : EntryType::other;
}

// Closes a descriptor on every path out of a scope.
class FileDescriptor {
 public:
  // Accepts the negative result of a failed open; the caller checks get() and the destructor then
  // closes nothing.
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor twice.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

std::string readWholeFile(const std::string& path) {
  // With O_NOFOLLOW the open fails if the last part of the path has become a link since it was
  // inspected.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throwFileSystemError("Opening the file", path, errno);
  std::string content;
  char buffer[8192];
  for (;;) {
    // A read may return less than the buffer holds, so only 0 ends the loop: 10000 bytes may
    // arrive as 8192, 1808 and then 0.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileSystemError("Reading the file", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

void writeAll(int fd, const std::string& content, const std::string& path) {
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take only part of the data. If 4096 of 10000 bytes are taken, the next round
    // starts at offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileSystemError("Writing the file", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

QCoro::Task<void> RivuIoMainChatLaneStateStore::requireManagedStateFile(
    RivuMainChatLaneDescriptor descriptor) const {
  std::vector<std::string> candidates{descriptor.stateFilePath()};
  std::string root = descriptor.stateRootDirectory();
  co_await m_verifier.requireManagedDirectories(std::move(candidates), std::move(root));
}

QCoro::Task<std::optional<RivuMainChatLaneState>> RivuIoMainChatLaneStateStore::read(
    RivuMainChatLaneDescriptor descriptor) const {
  co_await requireManagedStateFile(descriptor);
  co_return co_await runBlocking([descriptor] { return readStateFile(descriptor); });
}

// Gives nullopt only for an absent file. Anything else that yields no valid state of this lane
// throws, and the file is not changed, so damaged content is never mistaken for a missing state.
std::optional<RivuMainChatLaneState> RivuIoMainChatLaneStateStore::readStateFile(
    const RivuMainChatLaneDescriptor& descriptor) {
  const std::string& path = descriptor.stateFilePath();
  const EntryType type = entryTypeWithoutFollowing(path);
  if (type == EntryType::absent) return std::nullopt;
  if (type == EntryType::other) {
    throw RivuPlatformFoundationException(
        "main_chat_lane_state_path_unsafe",
        "The Main Chat lane state path is not an app-owned regular file.");
  }
  try {
    const Value value = parseJson(readWholeFile(path));
    if (!value.is_object()) throw Error("format_error", "Expected a JSON object.");
    RivuMainChatLaneState state = RivuMainChatLaneState::fromMap(value);
    if (!state.belongsTo(descriptor)) {
      throw RivuPlatformFoundationException(
          "main_chat_lane_state_owner_mismatch",
          "The local Main Chat lane state belongs to another project or repository.");
    }
    return state;
  } catch (const RivuPlatformFoundationException&) {
    // Caught ahead of the general handler, so that an owner mismatch keeps its code instead of
    // being reported as unreadable.
    throw;
  } catch (const std::exception& error) {
    throw RivuPlatformFoundationException(
        "main_chat_lane_state_unreadable",
        std::string("The local Main Chat lane state is unreadable and was left untouched: ") +
            error.what());
  }
}

QCoro::Task<void> RivuIoMainChatLaneStateStore::create(RivuMainChatLaneDescriptor descriptor,
                                                       RivuMainChatLaneState state) const {
  state.requireBelongsTo(descriptor);
  co_await writeWithLock(std::move(descriptor), std::move(state), std::nullopt, true);
}

QCoro::Task<void> RivuIoMainChatLaneStateStore::replace(RivuMainChatLaneDescriptor descriptor,
                                                        RivuMainChatLaneState expected,
                                                        RivuMainChatLaneState replacement) const {
  // Both states are checked before any file is touched. A replacement with another owner would be
  // refused by readStateFile on the next read.
  expected.requireBelongsTo(descriptor);
  if (!replacement.belongsTo(descriptor)) {
    throw RivuPlatformFoundationException(
        "main_chat_lane_state_owner_changed",
        "A Main Chat lane state replacement cannot change its workspace, repository, project, "
        "or lane identity.");
  }
  co_await writeWithLock(std::move(descriptor), std::move(replacement), std::move(expected));
}

// Compares and writes under one lock, so that no other writer using this lock can slip in between.
// create asks for absence, replace passes the state it expects to find.
QCoro::Task<void> RivuIoMainChatLaneStateStore::writeWithLock(
    RivuMainChatLaneDescriptor descriptor, RivuMainChatLaneState state,
    std::optional<RivuMainChatLaneState> expectedState, bool requireAbsent) const {
  // Checked before the folder is made too, so that no folder is created through a link that
  // leads out of the managed root.
  co_await requireManagedStateFile(descriptor);
  co_await runBlocking([dir = descriptor.stateDirectory()] {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throwFileSystemError("Creating the folder", dir, error.value());
  });
  // The folder exists by now, so the check is repeated on the path as it really is.
  co_await requireManagedStateFile(descriptor);
  co_await runBlocking([descriptor, state, expectedState, requireAbsent] {
    // The lock sits on a file of its own because the rename gives the state path a new file, and a
    // lock on the old one would no longer keep later writers out.
    const std::string lockPath = descriptor.stateFilePath() + ".lock";
    requireRegularOrAbsent("mainChatStateLock", lockPath);
    FileDescriptor lock(::open(lockPath.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) throwFileSystemError("Opening the lock file", lockPath, errno);
    // LOCK_NB makes a second writer fail at once with file_system_error instead of waiting.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      throwFileSystemError("Locking the file", lockPath, errno);
    }
    // The lock is released when the descriptor closes, on every path out of this block.
    const std::optional<RivuMainChatLaneState> current = readStateFile(descriptor);
    if (requireAbsent && current) {
      throw RivuPlatformFoundationException(
          "main_chat_lane_state_already_exists",
          "A local Main Chat lane state already exists for this project.");
    }
    // A file that has disappeared counts as changed too, so a replacement never creates the state
    // anew.
    if (expectedState && (!current || !current->hasSameRecoveryRecordAs(*expectedState))) {
      throw RivuPlatformFoundationException(
          "main_chat_lane_state_changed",
          "The local Main Chat lane state changed before this update and was left untouched.");
    }
    writeAtomically(descriptor, state);
    ::flock(lock.get(), LOCK_UN);
  });
}

void RivuIoMainChatLaneStateStore::requireRegularOrAbsent(const std::string& label,
                                                          const std::string& path) {
  if (entryTypeWithoutFollowing(path) == EntryType::other) {
    throw RivuPlatformFoundationException("main_chat_lane_state_path_unsafe",
                                          label + " must be an app-owned regular file.");
  }
}

void RivuIoMainChatLaneStateStore::writeAtomically(const RivuMainChatLaneDescriptor& descriptor,
                                                   const RivuMainChatLaneState& state) {
  const std::string& path = descriptor.stateFilePath();
  // The name is fixed, so two writers at once would truncate each other's data; writeWithLock
  // calls this with the lock held. O_TRUNC clears what an interrupted write left behind.
  const std::string pending = path + ".pending";
  requireRegularOrAbsent("mainChatStateFile", path);
  requireRegularOrAbsent("mainChatPendingStateFile", pending);
  {
    FileDescriptor fd(::open(pending.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throwFileSystemError("Opening the file", pending, errno);
    writeAll(fd.get(), toJson(state.toMap(), JsonStyle::Compact, TrailingNewline::Yes), pending);
    // Flushed before the rename; otherwise a crash could leave the final name on a file whose
    // content never reached the disk.
    if (::fsync(fd.get()) != 0) throwFileSystemError("Flushing the file", pending, errno);
  }
  requireRegularOrAbsent("mainChatStateFile", path);
  // Both names are in the same folder, so the rename swaps the file in one step.
  if (::rename(pending.c_str(), path.c_str()) != 0) {
    throwFileSystemError("Replacing the file", path, errno);
  }
  // Syncing the folder makes the rename itself durable. A failure is not reported, since the new
  // state is already in place.
  FileDescriptor dir(::open(descriptor.stateDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace trevix
