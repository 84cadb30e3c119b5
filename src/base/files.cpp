#include "base/files.h"

#include "base/async/blocking.h"
#include "base/crypto.h"
#include "base/error.h"

#include <QtCore/QThreadPool>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace trevix {

namespace fs = std::filesystem;

namespace {

// Random bytes in a temporary file's name: enough that no one can guess it.
constexpr std::size_t kTemporaryNameBytes = 8;

std::string quoted(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

[[noreturn]] void fail(const char* code, const std::string& operation, int error) {
  throw Error(code, "Could not " + operation + ": " + std::strerror(error) + ".");
}

// Closes on every path out of a scope; release() hands the descriptor on.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes everything or returns the errno of the failure (0 on success).
int writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int fsyncRetrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result < 0 && errno == EINTR);
  return result < 0 ? errno : 0;
}

fs::path parentOf(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

EntryKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// Removes everything inside the open folder `dirFd`; `shown` names it in errors.
void removeContents(int dirFd, const fs::path& shown) {
  const int listFd = ::dup(dirFd);
  if (listFd < 0) fail("remove_failed", "remove " + quoted(shown), errno);
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listFd);
    fail("remove_failed", "remove " + quoted(shown), error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int readError = errno;
  ::closedir(dir);
  if (readError != 0) fail("remove_failed", "list " + quoted(shown) + " for removal", readError);

  for (const std::string& name : names) {
    const fs::path child = shown / name;
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) < 0) {
      if (errno == ENOENT) continue;
      fail("remove_failed", "inspect " + quoted(child) + " for removal", errno);
    }
    if (S_ISDIR(info.st_mode)) {
      Descriptor childFd(
          ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (childFd.valid()) {
        removeContents(childFd.get(), child);
        childFd.reset();
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
          fail("remove_failed", "remove the folder " + quoted(child), errno);
        }
        continue;
      }
      // Swapped for a link or a file since fstatat: remove that entry itself below.
      if (errno == ENOENT) continue;
      if (errno != ELOOP && errno != ENOTDIR) {
        fail("remove_failed", "open the folder " + quoted(child) + " for removal", errno);
      }
    }
    if (::unlinkat(dirFd, name.c_str(), 0) < 0 && errno != ENOENT) {
      fail("remove_failed", "remove " + quoted(child), errno);
    }
  }
}

}  // namespace

void writeFileAtomically(const fs::path& target, std::string_view content, std::string_view suffix,
                         FolderSync folderSync) {
  const std::string operation = "replace " + quoted(target) + " atomically";
  // A fresh random name, created exclusively: whatever sits at a predictable name (a link, a hard
  // link to someone's file, a FIFO) is never opened, so it can neither redirect nor block the
  // write.
  fs::path temporary;
  Descriptor fd;
  for (int attempt = 0; attempt < 4 && !fd.valid(); ++attempt) {
    temporary = fs::path(target.string() + std::string(suffix) + "." +
                         toHex(secureRandomBytes(kTemporaryNameBytes)));
    fd = Descriptor(openRetrying(temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) {
    fail("atomic_write_failed", operation + " (writing " + quoted(temporary) + ")", errno);
  }
  int error = writeAll(fd.get(), content);
  if (error == 0) error = fsyncRetrying(fd.get());
  if (error == 0 && ::close(fd.release()) < 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) < 0) error = errno;
  if (error != 0) {
    fd.reset();
    ::unlink(temporary.c_str());
    fail("atomic_write_failed", operation, error);
  }
  if (folderSync == FolderSync::Yes) {
    const fs::path folder = parentOf(target);
    Descriptor dirFd(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid()) fail("atomic_write_failed", "sync the folder " + quoted(folder), errno);
    if (const int syncError = fsyncRetrying(dirFd.get()); syncError != 0) {
      fail("atomic_write_failed", "sync the folder " + quoted(folder), syncError);
    }
  }
}

bool createFileExclusively(const fs::path& path, std::string_view content) {
  Descriptor fd(
      openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    fail("file_create_failed", "create " + quoted(path), errno);
  }
  int error = writeAll(fd.get(), content);
  if (error == 0) error = fsyncRetrying(fd.get());
  if (error == 0 && ::close(fd.release()) < 0) error = errno;
  if (error != 0) {
    fd.reset();
    // Ours: we created it a moment ago, and a half-written file must not pass for a whole one.
    ::unlink(path.c_str());
    fail("file_create_failed", "write " + quoted(path), error);
  }
  return true;
}

namespace {

// Never truncated and never written, so a hard link at its name loses nothing; opened for reading
// and writing (network file systems lock only writable descriptors exclusively) and without
// blocking, so a FIFO at its name returns at once instead of waiting for a peer; fstat() then
// refuses anything but a regular file.
Descriptor openLockFile(const fs::path& path) {
  const std::string operation = "open the lock file " + quoted(path);
  Descriptor fd(
      openRetrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.valid()) fail("file_lock_failed", operation, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) < 0) fail("file_lock_failed", operation, errno);
  if (!S_ISREG(info.st_mode)) {
    throw Error("file_lock_failed", "Could not " + operation + ": it is not a regular file.");
  }
  return fd;
}

// True when locked; false when another holder has it (only without waiting).
bool flockRetrying(int fd, bool wait, const fs::path& path) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) < 0) {
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return false;
    fail("file_lock_failed", "lock " + quoted(path), errno);
  }
  return true;
}

}  // namespace

FileLock::FileLock(fs::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}

FileLock::FileLock(FileLock&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    m_path = std::move(other.m_path);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

// Closing the descriptor releases the lock.
void FileLock::release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

std::optional<FileLock> FileLock::tryLock(const fs::path& path) {
  Descriptor fd = openLockFile(path);
  if (!flockRetrying(fd.get(), false, path)) return std::nullopt;
  return FileLock(path, fd.release());
}

namespace {

// The worker's result travels through QFuture, which keeps copies of it until its last watcher
// goes away; so the descriptor sits in a shared slot that the new owner empties at once. An
// abandoned result closes it (and so releases the lock) with the last copy.
struct LockSlot {
  explicit LockSlot(int descriptor) : fd(descriptor) {}
  ~LockSlot() {
    if (const int open = fd.exchange(-1); open >= 0) ::close(open);
  }
  LockSlot(const LockSlot&) = delete;
  LockSlot& operator=(const LockSlot&) = delete;
  std::atomic<int> fd;
};

// Built outside the coroutine on purpose: GCC 12 miscopies coroutine parameters captured by a
// lambda inside the coroutine body (the copy and the frame end up sharing storage).
std::function<std::shared_ptr<LockSlot>()> lockWaiter(fs::path path) {
  return [path = std::move(path)]() -> std::shared_ptr<LockSlot> {
    Descriptor fd = openLockFile(path);
    if (!flockRetrying(fd.get(), false, path)) {
      // Let the pool start another thread while this one sleeps in the wait.
      QThreadPool::globalInstance()->releaseThread();
      struct Reserve {
        ~Reserve() { QThreadPool::globalInstance()->reserveThread(); }
      } reserve;
      flockRetrying(fd.get(), true, path);
    }
    return std::make_shared<LockSlot>(fd.release());
  };
}

}  // namespace

// Even the first attempt runs on the worker: opening a file can block (a FIFO, a stalled network
// file system), and the caller's loop must never wait for that.
QCoro::Task<FileLock> FileLock::lock(fs::path path) {
  const std::shared_ptr<LockSlot> slot = co_await runBlocking(lockWaiter(path));
  co_return FileLock(std::move(path), slot->fd.exchange(-1));
}

EntryInfo entryInfo(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    fail("file_stat_failed", "inspect " + quoted(path), errno);
  }
  EntryInfo out;
  out.kind = kindOf(info.st_mode);
  out.size = static_cast<std::uint64_t>(info.st_size);
  out.modified = Instant::fromMicrosecondsSinceEpoch(
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000 + info.st_mtim.tv_nsec / 1000);
  return out;
}

fs::path canonicalPath(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) fail("path_resolve_failed", "resolve " + quoted(path), errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::vector<FolderEntry> listFolder(const fs::path& folder) {
  const std::string operation = "list the folder " + quoted(folder);
  const int fd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      throw Error("folder_list_failed", "Could not " + operation + ": it is a symbolic link.");
    }
    fail("folder_list_failed", operation, errno);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    fail("folder_list_failed", operation, error);
  }
  std::vector<FolderEntry> entries;
  int error = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) < 0) {
      if (errno != ENOENT) {
        error = errno;
        break;
      }
    } else {
      entries.push_back({std::string(name), kindOf(info.st_mode)});
    }
    errno = 0;
  }
  if (error == 0) error = errno;
  ::closedir(dir);
  if (error != 0) fail("folder_list_failed", operation, error);
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

bool removeRecursively(const fs::path& given) {
  // "folder/" names the folder itself.
  const fs::path path = given.has_filename() ? given : given.parent_path();
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    throw Error("remove_failed", "Could not remove " + quoted(path) + ": it names no entry.");
  }
  const fs::path parent = parentOf(path);
  Descriptor parentFd(openRetrying(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("remove_failed", "open the folder " + quoted(parent), errno);
  }
  struct stat info {};
  if (::fstatat(parentFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return false;
    fail("remove_failed", "inspect " + quoted(path), errno);
  }
  if (S_ISDIR(info.st_mode)) {
    Descriptor dirFd(
        ::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.valid()) {
      removeContents(dirFd.get(), path);
      dirFd.reset();
      if (::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) < 0) {
        if (errno == ENOENT) return true;
        fail("remove_failed", "remove the folder " + quoted(path), errno);
      }
      return true;
    }
    if (errno == ENOENT) return false;
    if (errno != ELOOP && errno != ENOTDIR) {
      fail("remove_failed", "open the folder " + quoted(path) + " for removal", errno);
    }
  }
  if (::unlinkat(parentFd.get(), name.c_str(), 0) < 0) {
    if (errno == ENOENT) return false;
    fail("remove_failed", "remove " + quoted(path), errno);
  }
  return true;
}

std::string readRegularFile(const fs::path& path) {
  const std::string operation = "read " + quoted(path);
  // O_NONBLOCK so that opening a FIFO returns at once; fstat then refuses it.
  Descriptor fd(openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ENOENT) fail("file_missing", operation, error);
    if (error == ELOOP) {
      throw Error("not_a_regular_file", "Could not " + operation + ": it is a symbolic link.");
    }
    fail("file_read_failed", operation, error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) < 0) fail("file_read_failed", operation, errno);
  if (!S_ISREG(info.st_mode)) {
    throw Error("not_a_regular_file", "Could not " + operation + ": it is not a regular file.");
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("file_read_failed", operation, errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

}  // namespace trevix
