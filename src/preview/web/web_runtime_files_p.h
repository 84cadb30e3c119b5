#pragma once

// The small file questions the web runtime asks: whether an entry is there, and a file's
// content when it is.

#include "base/files.h"
#include "base/text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace trevix::internal {

inline bool isPresent(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// A folder, links followed.
inline bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The content of a regular file; none when it is missing or no regular file.
inline std::optional<std::string> contentIfPresent(const std::filesystem::path& path) {
  try {
    return readRegularFile(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

inline std::string trimmedContent(const std::filesystem::path& path) {
  return text::trim(contentIfPresent(path).value_or(""));
}

}  // namespace trevix::internal
