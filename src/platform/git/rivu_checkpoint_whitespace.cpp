/*
 * Trims surplus line endings from Dart files that a whitespace report names and the caller has
 * staged. repairDartEndings() moves the work to a blocking task, where repairDartEndingsNow()
 * parses the report, filters the paths and has trimFile() cut each file to the length that
 * trimmedLength() gives. Only files on disk change, not the git index, so a rewritten path must be
 * staged again before the trim can be committed.
 */
#include "platform/git/rivu_checkpoint_whitespace.h"

#include "platform/paths/rivu_path_safety.h"

#include "base/async/blocking.h"
#include "base/error.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trevix {

namespace {

[[noreturn]] void throwFileSystemError(const std::string& what, const std::string& path,
                                       int error) {
  throw Error("file_system_error", what + " failed for " + path + ": " + std::strerror(error));
}

// The path must exist, because realpath fails otherwise. It also follows links in every component,
// which is what lets repairDartEndingsNow() notice one by comparing paths.
std::string resolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    throwFileSystemError("Resolving the path", path, errno);
  }
  return resolved;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Trims the file in place. The content is read and shortened through one descriptor opened
// without following links, and shortened in one step, so a crash never loses the file.
bool trimFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throwFileSystemError("Opening the file", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwFileSystemError("Inspecting the file", path, errno);
  // Asked of the open descriptor, because the path may by now name something else than it did at
  // the caller's lstat.
  if (!S_ISREG(st.st_mode)) return false;
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal can interrupt a read before any data arrives; that is retried and not treated as
      // a failure.
      if (errno == EINTR) continue;
      throwFileSystemError("Reading the file", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t keep = RivuCheckpointWhitespace::trimmedLength(content);
  // With nothing to trim the file is not written, so its modification time stays and it is not
  // reported as rewritten.
  if (keep == content.size()) return false;
  if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) {
    throwFileSystemError("Shortening the file", path, errno);
  }
  if (::fsync(fd.get()) != 0) throwFileSystemError("Flushing the file", path, errno);
  return true;
}

}  // namespace

std::vector<std::string> RivuCheckpointWhitespace::reportedDartEndings(
    std::string_view checkOutput) {
  constexpr std::string_view kTail = ": new blank line at EOF.";
  std::vector<std::string> paths;
  for (const std::string& row : text::split(checkOutput, '\n')) {
    std::string_view line = row;
    if (!line.ends_with(kTail)) continue;
    line.remove_suffix(kTail.size());
    // "lib/a.dart:12: new blank line at EOF." has become "lib/a.dart:12" here. Splitting at the
    // last colon keeps a path that itself contains colons whole.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos || !isDigits(line.substr(colon + 1))) continue;
    const std::string_view path = line.substr(0, colon);
    // Five is the length of ".dart", so a bare ".dart" with no name before it is passed over.
    if (path.size() <= 5 || !path.ends_with(".dart")) continue;
    paths.emplace_back(path);
  }
  return paths;
}

std::size_t RivuCheckpointWhitespace::trimmedLength(std::string_view bytes) {
  std::size_t c = bytes.size();
  // A line ending is dropped only while another one stands right before it, so the last stays.
  // "a\n\n" goes from 3 to 2, "a\r\n\r\n" from 5 to 3, and "\n\n" alone to 1. Content without a
  // final newline is kept whole.
  while (c > 0) {
    if (bytes[c - 1] != '\n') break;
    const std::size_t a = (c >= 2 && bytes[c - 2] == '\r') ? c - 2 : c - 1;
    if (a > 0 && bytes[a - 1] == '\n') {
      c = a;
      continue;
    }
    break;
  }
  return c;
}

std::vector<std::string> RivuCheckpointWhitespace::repairDartEndingsNow(
    const std::vector<std::string>& stagedPaths, std::string_view checkOutput,
    const std::string& laneDirectory) {
  // Resolving the root first means a lane reached through a link is still accepted, while the
  // comparison below catches links inside it.
  const std::string root = resolvedPath(laneDirectory);
  std::vector<std::string> rewritten;
  for (const std::string& path : reportedDartEndings(checkOutput)) {
    if (std::find(stagedPaths.begin(), stagedPaths.end(), path) == stagedPaths.end()) continue;
    RivuPathSafety::requireRepositoryRelativePath("checkpointWhitespacePath", path);
    const std::string file = root + "/" + path;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      // A staged file may since have been deleted from the worktree, which leaves nothing to trim.
      if (errno == ENOENT) continue;
      throwFileSystemError("Inspecting the file", file, errno);
    }
    if (!S_ISREG(st.st_mode) || resolvedPath(file) != file) continue;
    if (!trimFile(file)) continue;
    // A path reported twice is usually stopped by trimFile(), which finds nothing left to trim;
    // this test keeps the list free of repeats even if the file changed in between.
    if (std::find(rewritten.begin(), rewritten.end(), path) == rewritten.end()) {
      rewritten.push_back(path);
    }
  }
  return rewritten;
}

QCoro::Task<std::vector<std::string>> RivuCheckpointWhitespace::repairDartEndings(
    std::vector<std::string> stagedPaths, std::string checkOutput, std::string laneDirectory) {
  // On purpose: captured by copy into a named lambda and awaited into a local; GCC 12
  // mis-destroys moved-from coroutine parameters captured in a temporary.
  auto work = [stagedPaths, checkOutput, laneDirectory] {
    return repairDartEndingsNow(stagedPaths, checkOutput, laneDirectory);
  };
  std::vector<std::string> rewritten = co_await runBlocking(std::move(work));
  co_return rewritten;
}

}  // namespace trevix
