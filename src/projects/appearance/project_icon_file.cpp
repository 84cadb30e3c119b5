/*
 * Imports images into a folder under names made from their content, and maps the resulting keys
 * back to paths. persist hands a copy of the object to a worker, where persistNow checks the
 * source, hashes it and stores it; the key it returns has the form isCustomKey accepts and
 * pathForKey resolves. An empty folder path is a valid state: lookups then give nothing, and an
 * import throws when it asks for storageDirectory.
 */
#include "projects/appearance/project_icon_file.h"

#include "base/async/blocking.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/paths/rivu_managed_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace trevix {

namespace {

// Used both for imports and for keys, so removing an entry also makes stored keys with that
// extension invalid. The comparison is exact, in lower case.
constexpr std::array<std::string_view, 5> kIconExtensions = {"png", "jpg", "jpeg", "webp", "gif"};

bool isIconExtension(std::string_view extension) {
  for (const std::string_view allowed : kIconExtensions) {
    if (allowed == extension) return true;
  }
  return false;
}

// Reports errno, so call it before anything else can change that value.
[[noreturn]] void failIconFile(const std::filesystem::path& path, const char* what) {
  throw Error("project_icon_write_failed",
              std::string("Trevix Rivu could not ") + what + " " + path.string() + ": " +
                  std::strerror(errno));
}

// Writes the bytes to a new file at `path` (never through a link or an existing entry) and flushes
// them to disk.
void writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) failIconFile(path, "create");
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped, and a call
  // interrupted by a signal is simply repeated.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can overwrite errno, so the cause is kept and put back for the message.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      failIconFile(path, "write");
    }
    written += static_cast<std::size_t>(n);
  }
  // Must succeed before persistNow renames the file; otherwise a crash could leave the final name
  // on incomplete data, which later imports would take as already stored.
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    failIconFile(path, "flush");
  }
  ::close(fd);
}

}  // namespace

ProjectIconFile::ProjectIconFile(std::filesystem::path storageDirectory)
    : m_storageDirectory(std::move(storageDirectory)) {}

ProjectIconFile ProjectIconFile::ofThisMachine() {
  try {
    const ManagedRoots roots = RivuManagedPathPolicy::resolveRoots();
    return ProjectIconFile(std::filesystem::path(roots.applicationSupportDirectory) /
                           std::string(kFolderName));
  } catch (const std::exception&) {
    // No usable home or override: imports say so when they are tried.
    return ProjectIconFile(std::filesystem::path());
  }
}

const std::filesystem::path& ProjectIconFile::storageDirectory() const {
  // A relative path is refused too, since it would depend on the process's current directory.
  if (m_storageDirectory.empty() || !m_storageDirectory.is_absolute()) {
    throw Error("application_support_unavailable",
                "Trevix Rivu could not resolve Application Support.");
  }
  return m_storageDirectory;
}

// Searches the whole path and not just the file name: "Photo.PNG" gives "png", but "/a.b/icon"
// gives "b/icon", which isIconExtension then turns down.
std::string ProjectIconFile::extensionFor(std::string_view path) {
  const std::string lowered = text::toLower(text::trim(path));
  const std::size_t dot = lowered.rfind('.');
  if (dot == std::string::npos || dot + 1 == lowered.size()) return {};
  return lowered.substr(dot + 1);
}

bool ProjectIconFile::isCustomKey(std::string_view key) {
  const std::string trimmed = text::trim(key);
  const std::string_view view(trimmed);
  if (!view.starts_with(kCustomPrefix)) return false;
  const std::string_view file = view.substr(kCustomPrefix.size());
  // 64 digits, the full stop and at least one more character make 66. This check comes first so
  // that reading position 64 and cutting at 65 stay within the text.
  if (file.size() < 66 || file[64] != '.') return false;
  for (const char c : file.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return isIconExtension(file.substr(65));
}

std::optional<std::filesystem::path> ProjectIconFile::pathForKey(std::string_view key) const {
  if (!isCustomKey(key) || m_storageDirectory.empty()) return std::nullopt;
  // Trimmed again because isCustomKey trims only its own copy. The file itself is not looked for,
  // so the path may name nothing.
  return m_storageDirectory / text::trim(key).substr(kCustomPrefix.size());
}

QCoro::Task<std::string> ProjectIconFile::persist(std::string sourcePath) const {
  // The worker gets its own copy of the object and the path, so it does not depend on `this` while
  // it runs.
  const ProjectIconFile files = *this;
  co_return co_await runBlocking(
      [files, sourcePath = std::move(sourcePath)] { return files.persistNow(sourcePath); });
}

std::string ProjectIconFile::persistNow(const std::string& sourcePath) const {
  const std::filesystem::path source(text::trim(sourcePath));
  std::error_code missing;
  // With an error code, exists gives false instead of throwing, so a path that cannot be examined
  // is also reported as missing.
  if (source.empty() || !std::filesystem::exists(source, missing)) {
    throw Error("project_icon_missing", "The selected project icon is missing.");
  }
  // The size is checked before anything is read, so a huge file is never loaded.
  const std::filesystem::path resolved = canonicalPath(source);
  const EntryInfo info = entryInfo(resolved);
  if (info.kind != EntryKind::File || info.size < 1 || info.size > kMaxBytes) {
    throw Error("custom_project_icon_size_invalid", "custom_project_icon_size_invalid");
  }
  const std::string bytes = readRegularFile(resolved);
  // Checked again on the bytes actually read, as the file may have changed since its size was
  // taken.
  if (bytes.empty() || bytes.size() > kMaxBytes) {
    throw Error("custom_project_icon_size_invalid", "custom_project_icon_size_invalid");
  }
  // Taken from the path as given, not from the resolved one, so for a link the link's own name
  // decides the type.
  const std::string extension = extensionFor(sourcePath);
  if (!isIconExtension(extension)) {
    throw Error("custom_project_icon_type_invalid", "custom_project_icon_type_invalid");
  }
  // The same bytes with the same extension give the same name, which is how a repeated import is
  // recognised. The same image as "jpg" and as "jpeg" is stored twice.
  const std::string fileName = sha256Hex(bytes) + "." + extension;
  const std::filesystem::path folder = storageDirectory();
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / fileName;
  if (entryKind(target) == EntryKind::Missing) {
    // Kept in the same folder because a rename replaces a name in one step only within one file
    // system.
    std::filesystem::path temporary = target;
    temporary += ".temporary";
    // A file left by an interrupted import would otherwise make writeNewFile fail, as it refuses
    // an existing name.
    std::filesystem::remove(temporary);
    writeNewFile(temporary, bytes);
    std::error_code renamed;
    std::filesystem::rename(temporary, target, renamed);
    // A failed rename is an error only if the target is still absent: its name is the digest of
    // the bytes, so a file already there serves just as well.
    if (renamed) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      // Another import of the same image got there first.
      if (entryKind(target) == EntryKind::Missing) {
        throw Error("project_icon_write_failed", "Trevix Rivu could not store the project icon " +
                                                     target.string() + ": " + renamed.message());
      }
    }
  }
  return std::string(kCustomPrefix) + fileName;
}

}  // namespace trevix
