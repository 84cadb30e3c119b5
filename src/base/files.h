#pragma once

// File-system primitives with the guarantees the rest of the system relies on: atomic
// replacement, exclusive creation, whole-file locks, and walks that treat symbolic links as links.
// Everything here is synchronous except FileLock::lock(). Failures throw trevix::Error with a
// snake_case code and a sentence that names the operation, the path and the system's reason.
//
// Lifetime: FileLock::lock() opens and waits on a worker thread of base/async and resumes its
// caller on the caller's loop; the task owns nothing but the path, and a lock that arrives after
// the awaiting coroutine is gone is closed with the last reference to it. A FileLock owns its
// descriptor and releases the lock when destroyed, on any thread.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

enum class FolderSync { No, Yes };

// Writes `content` to a temporary file beside the target, flushes and fsyncs it, then renames it
// over the target. The temporary file is created exclusively under the target's name, `suffix`
// (".pending", ".writing", ".next") and a random part, so that nothing planted at a predictable
// name (a link, a hard link, a FIFO) is ever opened or written through. With FolderSync::Yes the
// folder is fsynced too, so that the rename itself survives a crash (journals need that). On
// failure the target keeps its old content and the temporary file is removed.
// Code "atomic_write_failed".
void writeFileAtomically(const std::filesystem::path& target, std::string_view content,
                         std::string_view suffix, FolderSync folderSync = FolderSync::No);

// Creates the file only when nothing (not even a dangling link) has the name, writes `content`
// and fsyncs it. Returns false when the name is taken. Code "file_create_failed".
bool createFileExclusively(const std::filesystem::path& path, std::string_view content = {});

// An exclusive flock() on a whole file, released when the object goes away. The lock belongs to
// the open file description, so two FileLocks on one file exclude each other even in one process.
// The lock file is opened (created when missing) without blocking, and is never written or
// emptied: a hard link planted at its name loses nothing, and a FIFO is refused
// instead of hanging the open.
class FileLock {
 public:
  // Takes the lock without waiting: absent when another holder has it. Code "file_lock_failed"
  // for anything else (the file cannot be opened, is a link, is not a regular file, ...).
  // Synchronous file-system work: callers on the event loop use lock() or offload it.
  static std::optional<FileLock> tryLock(const std::filesystem::path& path);

  // Waits for the lock without a time-out. Opening and waiting both run on a worker thread, never
  // on the caller's loop; a lock obtained after the awaiting coroutine was destroyed is released
  // at once.
  static QCoro::Task<FileLock> lock(std::filesystem::path path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return m_path; }
  bool isHeld() const { return m_fd >= 0; }
  void release();

 private:
  FileLock(std::filesystem::path path, int fd);

  std::filesystem::path m_path;
  int m_fd = -1;
};

enum class EntryKind { Missing, File, Folder, Link, Other };

struct EntryInfo {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t size = 0;
  Instant modified;
};

// lstat(): the entry itself, never what a link points to. A missing entry (or a missing folder on
// the way) gives kind Missing. Code "file_stat_failed".
EntryInfo entryInfo(const std::filesystem::path& path);
inline EntryKind entryKind(const std::filesystem::path& path) {
  return entryInfo(path).kind;
}
inline bool entryExists(const std::filesystem::path& path) {
  return entryKind(path) != EntryKind::Missing;
}

// The absolute path with every link, "." and ".." resolved; the entry must exist.
// Code "path_resolve_failed".
std::filesystem::path canonicalPath(const std::filesystem::path& path);

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
};

// The entries of a folder sorted by name, without "." and "..", links reported as links. The
// folder itself must not be a link. Code "folder_list_failed".
std::vector<FolderEntry> listFolder(const std::filesystem::path& folder);

// Removes the entry and, for a folder, everything inside it. Links are removed, never followed,
// also when a folder is swapped for a link during the walk. Returns false when nothing was there.
// Code "remove_failed".
bool removeRecursively(const std::filesystem::path& path);

// The content of a regular file. A link, folder, FIFO or device is refused with
// "not_a_regular_file" (without blocking on a FIFO); a missing file gives "file_missing"; other
// failures "file_read_failed".
std::string readRegularFile(const std::filesystem::path& path);

}  // namespace trevix
