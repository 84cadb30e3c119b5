/*
 * Resolves and compares folder paths and turns a caught exception into text, reporting failures
 * through return values.
 */
#include "gateway/source/source_paths_p.h"

#include "base/error.h"

#include <exception>
#include <filesystem>
#include <system_error>

namespace trevix::source_paths {

namespace fs = std::filesystem;

std::optional<std::string> existingFolder(const std::string& path) {
  std::error_code error;
  if (path.empty() || !fs::is_directory(path, error)) return std::nullopt;
  // Can still fail after the test above, for instance when the folder has just been removed.
  const fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved.string();
}

bool isWithin(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  // The slash check keeps "/work/shop-old" out of "/work/shop".
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// `error` must hold an exception; rethrowing a null pointer is undefined.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace trevix::source_paths
