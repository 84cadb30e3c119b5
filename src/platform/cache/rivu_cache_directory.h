#pragma once

// File-system access of the cache retention code through open directory handles: every step
// below the cache root is taken with openat() and no-follow, so that a folder swapped for a link
// while a walk runs is seen as a link and never followed. Reads ask the system not to record an
// access, because a prune's own reading must not count as a use of an entry. Synchronous; safe on
// any thread. Failures throw trevix::Error "filesystem_failure".

#include "base/files.h"
#include "base/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::cache_fs {

struct ItemStatus {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t size = 0;
  Instant accessed;
  Instant modified;
};

class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  explicit DirectoryHandle(int fd) : m_fd(fd) {}
  ~DirectoryHandle();
  DirectoryHandle(DirectoryHandle&& other) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  int fd() const { return m_fd; }
  bool isOpen() const { return m_fd >= 0; }

  // Opens a folder by its absolute path (links on the way are followed: callers pass a
  // canonical root). Absent when it does not exist or is not a folder.
  static std::optional<DirectoryHandle> openPath(const std::string& path);

  // The child folder `name`, never through a link. Absent when it is missing, a link or not a
  // folder.
  std::optional<DirectoryHandle> openChild(const std::string& name) const;

  // Descends along "/"-separated segments, each without following links. Absent as above.
  std::optional<DirectoryHandle> openRelative(std::string_view relativePath) const;

  ItemStatus status(const std::string& name) const;  // lstat of a child; Missing when gone
  ItemStatus selfStatus() const;
  std::vector<std::string> names() const;  // children sorted by name, without "." and ".."

  // The content of a regular child file of at most `limit` bytes; absent for anything else.
  std::optional<std::string> readSmallFile(const std::string& name, std::size_t limit) const;

  // unlinkat(); false when the child was already gone.
  bool removeFile(const std::string& name) const;
  bool removeFolder(const std::string& name) const;  // only when empty

 private:
  int m_fd = -1;
};

// Sum of the sizes of the regular files below `path`, not following links; 0 when missing.
std::uint64_t measureBytes(const std::string& path);

// The parent folder and last segment of an absolute path ("/a/b" -> "/a", "b").
std::pair<std::string, std::string> splitParent(const std::string& path);

}  // namespace trevix::cache_fs
