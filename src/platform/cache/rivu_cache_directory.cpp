/*
 * Reaches folders and files by name relative to an open descriptor, so a walk stays tied to the
 * folder it opened even if a path above it is renamed meanwhile. openPath() gives the first
 * handle, openChild() and openRelative() go down from there, and the listing, status, reading and
 * removal methods act on direct children of a handle. Each handle owns its descriptor and closes
 * it on destruction. A child that is missing or of the wrong kind comes back as an empty result,
 * while other system errors mostly go through fail() and throw.
 */
#include "platform/cache/rivu_cache_directory.h"

#include "base/error.h"
#include "base/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace trevix::cache_fs {

namespace {

// Takes the error number as an argument because cleanup calls such as close() may overwrite errno
// before the message is built.
[[noreturn]] void fail(const std::string& operation, int error) {
  throw Error("filesystem_failure", "Could not " + operation + ": " + std::strerror(error) + ".");
}

// Nanoseconds are cut to whole microseconds, not rounded: 1 s and 500,000,999 ns become 1,500,000
// microseconds.
Instant toInstant(const timespec& time) {
  return Instant::fromMicrosecondsSinceEpoch(static_cast<std::int64_t>(time.tv_sec) * 1'000'000 +
                                             time.tv_nsec / 1000);
}

EntryKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

ItemStatus fromStat(const struct stat& info) {
  return ItemStatus{kindOf(info.st_mode), static_cast<std::uint64_t>(info.st_size),
                    toInstant(info.st_atim), toInstant(info.st_mtim)};
}

// openat() that asks not to record the access; the flag is refused for files we do not own.
int openAtQuietly(int dirFd, const char* name, int flags) {
#ifdef O_NOATIME
  int fd;
  do {
    fd = ::openat(dirFd, name, flags | O_NOATIME);
  } while (fd < 0 && errno == EINTR);
  // Only EPERM, the refusal of O_NOATIME, leads to the plain open below. Any other failure returns
  // at once with errno intact for the caller to inspect.
  if (fd >= 0 || errno != EPERM) return fd;
#endif
  int plain;
  do {
    plain = ::openat(dirFd, name, flags);
  } while (plain < 0 && errno == EINTR);
  return plain;
}

// O_NOFOLLOW guards only the last segment of a name, which is why openRelative() opens one segment
// at a time.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

DirectoryHandle::~DirectoryHandle() {
  if (m_fd >= 0) ::close(m_fd);
}

// The source is left at -1, so its destructor does not close the descriptor that moved here.
DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)) {}

// The old descriptor is closed before the new one is taken over; without the self check, a
// self-move would close the very descriptor it keeps.
DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

std::optional<DirectoryHandle> DirectoryHandle::openPath(const std::string& path) {
  const int fd = openAtQuietly(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("open the folder \"" + path + "\"", errno);
  }
  return DirectoryHandle(fd);
}

std::optional<DirectoryHandle> DirectoryHandle::openChild(const std::string& name) const {
  const int fd = openAtQuietly(m_fd, name.c_str(), kFolderFlags);
  if (fd < 0) {
    // Depending on the flags and the system, a link refused by O_NOFOLLOW shows up as ELOOP or
    // ENOTDIR, so both count as absent.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    fail("open the folder \"" + name + "\"", errno);
  }
  return DirectoryHandle(fd);
}

std::optional<DirectoryHandle> DirectoryHandle::openRelative(std::string_view relativePath) const {
  // The walk starts from a duplicate, because `current` closes what it holds whenever it moves on,
  // and m_fd must stay open. An empty path therefore yields a second handle to this same folder.
  const int first = ::dup(m_fd);
  if (first < 0) fail("duplicate a folder handle", errno);
  DirectoryHandle current(first);
  for (const std::string& segment : text::split(relativePath, '/', text::EmptyParts::drop)) {
    std::optional<DirectoryHandle> next = current.openChild(segment);
    if (!next) return std::nullopt;
    // Move assignment closes the parent, so a deep path does not pile up descriptors.
    current = std::move(*next);
  }
  return current;
}

ItemStatus DirectoryHandle::status(const std::string& name) const {
  struct stat info {};
  if (::fstatat(m_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) < 0) {
    // The default ItemStatus has kind Missing, so a child that vanished after being listed is an
    // ordinary result.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    fail("inspect \"" + name + "\"", errno);
  }
  return fromStat(info);
}

ItemStatus DirectoryHandle::selfStatus() const {
  struct stat info {};
  if (::fstat(m_fd, &info) < 0) fail("inspect a folder", errno);
  return fromStat(info);
}

std::vector<std::string> DirectoryHandle::names() const {
  // fdopendir() takes over the descriptor and closedir() closes it, hence the duplicate. A
  // duplicate shares its read position with m_fd, so without the rewind a second listing would
  // start where the last one ended.
  const int listFd = ::dup(m_fd);
  if (listFd < 0) fail("duplicate a folder handle", errno);
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listFd);
    fail("list a folder", error);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir() returns null both at the end and on failure; only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) fail("list a folder", error);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> DirectoryHandle::readSmallFile(const std::string& name,
                                                          std::size_t limit) const {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = openAtQuietly(m_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Unlike the folder methods, this one reports a failed open or read as absent and does not
  // throw.
  if (fd < 0) return std::nullopt;
  DirectoryHandle closer(fd);  // closes the file on every path
  struct stat info {};
  // The check is made on the opened descriptor, not the name, so it describes the same file that
  // is read below.
  if (::fstat(fd, &info) < 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
  std::string content;
  char buffer[4096];
  // The size seen above may be outdated if the file grows, so the limit is applied again while
  // reading. With a limit of 10 and a file grown to 5000 bytes, the first read brings 4096, the
  // loop stops and the result is absent. At exactly the limit one more read is needed to confirm
  // the end.
  while (content.size() <= limit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  if (content.size() > limit) return std::nullopt;
  return content;
}

bool DirectoryHandle::removeFile(const std::string& name) const {
  if (::unlinkat(m_fd, name.c_str(), 0) < 0) {
    if (errno == ENOENT) return false;
    fail("remove \"" + name + "\"", errno);
  }
  return true;
}

bool DirectoryHandle::removeFolder(const std::string& name) const {
  if (::unlinkat(m_fd, name.c_str(), AT_REMOVEDIR) < 0) {
    if (errno == ENOENT) return false;
    fail("remove the folder \"" + name + "\"", errno);
  }
  return true;
}

namespace {

// Recurses with one open handle per level. Links and special files add nothing, nor does an item
// that disappears between listing and inspection.
std::uint64_t measureOpen(const DirectoryHandle& folder) {
  std::uint64_t total = 0;
  for (const std::string& name : folder.names()) {
    const ItemStatus item = folder.status(name);
    if (item.kind == EntryKind::File) {
      total += item.size;
    } else if (item.kind == EntryKind::Folder) {
      if (std::optional<DirectoryHandle> child = folder.openChild(name)) {
        total += measureOpen(*child);
      }
    }
  }
  return total;
}

}  // namespace

std::uint64_t measureBytes(const std::string& path) {
  const std::optional<DirectoryHandle> folder = DirectoryHandle::openPath(path);
  return folder ? measureOpen(*folder) : 0;
}

// "/a" gives "/" and "a", a bare "a" gives "." and "a", and a trailing slash as in "/a/" leaves
// the last segment empty.
std::pair<std::string, std::string> splitParent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace trevix::cache_fs
