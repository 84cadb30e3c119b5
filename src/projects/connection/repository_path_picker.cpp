/*
 * Turns what the folder dialog returns into a canonical path of an existing directory. Both
 * choosers pass their paths through resolvedFolder(), so the containment check compares real
 * locations rather than spellings. Cancelling gives nothing, while a broken repository rule throws
 * to the awaiting caller.
 */
#include "projects/connection/repository_path_picker.h"

#include "base/text.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <filesystem>
#include <system_error>

namespace trevix {

namespace {

// Compares whole path parts, not characters: with root /work/app, /work/app/ui matches, but
// /work/app2 fails because "app2" differs from "app". Equal paths match too.
bool liesWithin(const std::filesystem::path& folder, const std::filesystem::path& root) {
  auto rootPart = root.begin();
  auto folderPart = folder.begin();
  for (; rootPart != root.end(); ++rootPart, ++folderPart) {
    // A trailing separator ends a path with an empty part.
    if (rootPart->empty()) continue;
    if (folderPart == folder.end() || *folderPart != *rootPart) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RepositoryPathPicker::resolvedFolder(const std::string& path) {
  if (text::isBlank(path)) return std::nullopt;
  std::error_code error;
  // canonical() reports a missing path through `error`, so a vanished folder becomes an empty
  // result instead of an exception.
  const std::filesystem::path canonical = std::filesystem::canonical(text::trim(path), error);
  if (error || !std::filesystem::is_directory(canonical, error) || error) return std::nullopt;
  return canonical.string();
}

QCoro::Task<std::optional<std::string>> RepositoryPathPicker::chooseCheckoutPath() const {
  // The copy lives in the coroutine frame, so the dialog's function outlasts this picker while the
  // user is choosing.
  const RepositoryFolderDialog dialog = m_dialog;
  if (!dialog) co_return std::nullopt;
  const std::optional<std::string> chosen = co_await dialog(std::nullopt);
  if (!chosen) co_return std::nullopt;
  co_return resolvedFolder(*chosen);
}

QCoro::Task<std::optional<std::string>> RepositoryPathPicker::chooseProjectPath(
    std::string initialPath) const {
  const RepositoryFolderDialog dialog = m_dialog;
  const std::optional<std::string> repository = resolvedFolder(initialPath);
  if (!repository) {
    throw RivuPlatformFoundationException("repository_checkout_unavailable",
                                          "The selected repository folder is no longer available.");
  }
  if (!dialog) co_return std::nullopt;
  const std::optional<std::string> chosen = co_await dialog(*repository);
  if (!chosen) co_return std::nullopt;
  std::optional<std::string> folder = resolvedFolder(*chosen);
  if (!folder) co_return std::nullopt;
  // Links are already resolved, so a link /work/app/ui that points to /srv/ui is rejected for the
  // repository /work/app.
  if (!liesWithin(*folder, *repository)) {
    throw RivuPlatformFoundationException(
        "project_root_outside_repository",
        "Choose a project folder inside the selected repository.");
  }
  co_return folder;
}

}  // namespace trevix
