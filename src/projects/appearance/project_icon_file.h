#pragma once

// Custom project icons: an image file imported into a content-addressed folder of this machine
// ("<digest>.<extension>", the digest the SHA-256 of its bytes), named by the key
// "custom:<digest>.<extension>". A key names a file only when it has exactly that form, so a key
// read from another device never reaches outside the folder; another device's image is simply
// absent here and its key shows the default glyph.
//
// Lifetime: a plain value. persist() reads, hashes and writes on a worker thread of base/async
// and resumes its caller on the caller's loop; it copies everything it uses.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class ProjectIconFile {
 public:
  static constexpr std::uint64_t kMaxBytes = 8'388'608;
  static constexpr std::string_view kCustomPrefix = "custom:";
  static constexpr std::string_view kFolderName = "project_icons";

  // Icons kept in `storageDirectory`; an empty path stands for an application-support folder
  // that could not be resolved (imports then fail, keys name no file).
  explicit ProjectIconFile(std::filesystem::path storageDirectory);
  // The "project_icons" folder under this machine's application-support folder.
  static ProjectIconFile ofThisMachine();

  // Throws "Trevix Rivu could not resolve Application Support." without a folder.
  const std::filesystem::path& storageDirectory() const;
  // The lower-cased text after the path's last full stop; "" without one or when it ends the path.
  static std::string extensionFor(std::string_view path);
  // The trimmed key is "custom:" + 64 lower-case hexadecimal digits + "." + an image extension.
  static bool isCustomKey(std::string_view key);
  // Where a custom key's image would lie here; nothing for any other key.
  std::optional<std::filesystem::path> pathForKey(std::string_view key) const;

  // Imports the file and yields its key. An image imported before is not written again; a file
  // is only ever created by renaming a complete, flushed temporary file.
  QCoro::Task<std::string> persist(std::string sourcePath) const;
  // The same, synchronously (on a worker thread).
  std::string persistNow(const std::string& sourcePath) const;

 private:
  std::filesystem::path m_storageDirectory;
};

}  // namespace trevix
