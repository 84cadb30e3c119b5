#pragma once

// Path tests shared by the host's source code: synchronous, and they never throw.

#include <exception>
#include <optional>
#include <string>

namespace trevix::source_paths {

// The folder with every link resolved, when `path` names an existing folder.
std::optional<std::string> existingFolder(const std::string& path);

// `path` is `root` or lies below it (both canonical).
bool isWithin(const std::string& path, const std::string& root);

// The message of an error, for texts that quote it.
std::string errorText(const std::exception_ptr& error);

}  // namespace trevix::source_paths
