#pragma once

// Files that hold secrets of the embedded backend (its signing key, a kept sign-in): readable and
// writable by the owner alone, never reached through a link. Failures throw BackendError.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Replaces the file atomically with a new owner-only file.
void writeOwnerOnlyFile(const std::filesystem::path& path, std::string_view content);

// Creates the owner-only file only when the name is free; false when something has it.
bool createOwnerOnlyFile(const std::filesystem::path& path, std::string_view content);

// The content, or none when the file is missing. Refuses ("failed-precondition") a link, a
// non-regular file, a file of another user, or one that others may read or write.
std::optional<std::string> readOwnerOnlyFile(const std::filesystem::path& path);

bool removeOwnerOnlyFile(const std::filesystem::path& path);

// Creates the folder (and its parents) for the backend's data; a new folder is owner-only.
void ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace trevix
