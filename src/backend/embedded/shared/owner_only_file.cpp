/*
 * Keeps files, folders and databases readable by their owner alone, and reports system call
 * failures as backend errors carrying the system's text. New files get their mode in the open()
 * that creates them, so they never exist with wider permissions. Existing ones are opened first
 * and then checked through the descriptor, so the file checked is the file used.
 */
#include "backend/embedded/shared/owner_only_file.h"

#include "backend/api/backend_error.h"
#include "base/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace trevix {

namespace {

// Takes the error number by value because close() and unlink() may overwrite errno; callers that
// clean up first save it beforehand.
[[noreturn]] void fail(std::string_view code, const std::string& what,
                       const std::filesystem::path& path, int error) {
  throw backendError(code,
                     "Could not " + what + " " + path.string() + ": " + std::strerror(error) + ".");
}

// Writes everything and syncs; closes the descriptor in every case.
void writeAll(int fd, std::string_view content, const std::filesystem::path& path) {
  std::size_t written = 0;
  while (written < content.size()) {
    // write() may accept less than asked. If 4096 of 10000 bytes go through, the next round starts
    // at offset 4096 and asks for the remaining 5904.
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      fail(backend_code::kInternal, "write", path, error);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before writeOwnerOnlyFile() renames the file, or a crash could leave
  // the final name on incomplete content.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    fail(backend_code::kInternal, "sync", path, error);
  }
  ::close(fd);
}

}  // namespace

// Writes a hidden temporary beside the target, then renames it over. The same folder matters
// because rename() cannot cross file systems. The random part keeps concurrent writers from
// sharing a temporary.
void writeOwnerOnlyFile(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path temporary =
      path.parent_path() / ("." + path.filename().string() + "." + toHex(secureRandomBytes(6)));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) fail(backend_code::kInternal, "create", temporary, errno);
  try {
    writeAll(fd, content, temporary);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The swap is atomic: a reader opening the path gets the whole old content or the whole new one.
  // The old file's permissions go with it.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(backend_code::kInternal, "replace", path, error);
  }
}

// O_EXCL tests and creates in one step, so of several callers racing for a path one gets true. On
// false the existing file is left untouched.
bool createOwnerOnlyFile(const std::filesystem::path& path, std::string_view content) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) fail(backend_code::kInternal, "create", path, errno);
  // A partly written file has to go, or the next call would meet EEXIST and return false as if it
  // were complete.
  try {
    writeAll(fd, content, path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return true;
}

// A missing file gives nullopt, an empty one an empty string. O_NONBLOCK keeps open() from waiting
// on a pipe that has no writer; the regular-file check below then refuses it.
std::optional<std::string> readOwnerOnlyFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) fail(backend_code::kFailedPrecondition, "open", path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    fail(backend_code::kInternal, "inspect", path, error);
  }
  // The mask 077 covers group and others: 0600 leaves 0 and passes, 0640 leaves 040 and is
  // refused. Permissions are not repaired here.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    ::close(fd);
    throw backendError(backend_code::kFailedPrecondition,
                       "The file " + path.string() +
                           " must be a regular file that only its owner can read and write.");
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      fail(backend_code::kInternal, "read", path, error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool removeOwnerOnlyFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  fail(backend_code::kInternal, "remove", path, errno);
}

void ensurePrivateFolder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) fail(backend_code::kFailedPrecondition, "inspect", folder, errno);
    std::error_code error;
    // The error is ignored on purpose: if a parent is still missing, mkdir() below fails and
    // reports it. Only the last folder is created with owner-only mode.
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    // EEXIST is accepted because another process may have created the folder since lstat(); the
    // checks below apply to it all the same.
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      fail(backend_code::kUnavailable, "create the folder", folder, errno);
    }
  }
  // Checked on the opened folder, so that what is checked is what is then tightened.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      // The errno for a link opened with both O_DIRECTORY and O_NOFOLLOW differs between systems,
      // so lstat() decides the wording.
      const bool link = ::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
      throw backendError(backend_code::kFailedPrecondition,
                         "The data folder " + folder.string() + " must be a folder, not " +
                             (link ? "a link." : "a file."));
    }
    fail(backend_code::kFailedPrecondition, "open the folder", folder, errno);
  }
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    fail(backend_code::kInternal, "inspect", folder, error);
  }
  if (info.st_uid != ::geteuid()) {
    ::close(fd);
    throw backendError(backend_code::kFailedPrecondition,
                       "The data folder " + folder.string() + " belongs to another user.");
  }
  // A folder others can open would expose the databases: it becomes owner-only.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & S_IRWXU) != 0) {
    const int error = errno;
    ::close(fd);
    fail(backend_code::kFailedPrecondition, "make owner-only the folder", folder, error);
  }
  ::close(fd);
}

// Creates an empty file, which SQLite opens as a new database, so that the mode is set before
// SQLite touches it. Without O_TRUNC an existing database keeps its content.
void ensureOwnerOnlyDatabaseFile(const std::filesystem::path& path) {
  // SQLite gives its journal files the database file's permissions.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) fail(backend_code::kFailedPrecondition, "open the database", path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    fail(backend_code::kInternal, "inspect", path, error);
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    throw backendError(
        backend_code::kFailedPrecondition,
        "The database " + path.string() + " must be a regular file that belongs to this user.");
  }
  // Unlike readOwnerOnlyFile(), this narrows a wider mode instead of refusing it: 0644 becomes
  // 0600.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    const int error = errno;
    ::close(fd);
    fail(backend_code::kFailedPrecondition, "make owner-only the database", path, error);
  }
  ::close(fd);
}

}  // namespace trevix
