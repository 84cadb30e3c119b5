/*
 * Derives the names and locations that belong to one repository. resolve() makes the repository
 * path canonical first and then reads the managed roots, so a missing folder is reported before a
 * bad environment. storageKeyForRepository() joins a readable name to a digest of the path.
 */
#include "platform/paths/rivu_host_storage_paths.h"

#include "base/error.h"
#include "base/text.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/paths/rivu_repository_storage_key_hash.h"

#include <filesystem>
#include <system_error>

namespace trevix {

namespace {

constexpr std::size_t kMaxKeyNameLength = 48;

// Each run of other characters becomes one dash between kept ones: "My Repo (v2)!" gives
// "my-repo-v2". A name without ASCII letters or digits becomes "repository".
std::string safeKeyName(std::string_view lastSegment) {
  const std::string lower = text::toLower(lastSegment);
  std::string out;
  bool pendingDash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pendingDash) out += '-';
      pendingDash = false;
      out += c;
    } else {
      // Leading runs are dropped and trailing runs never written, which strips outer dashes.
      pendingDash = !out.empty();
    }
  }
  if (out.empty()) out = "repository";
  // Only ASCII is left by now, so cutting at a byte count cannot split a character.
  if (out.size() > kMaxKeyNameLength) out.resize(kMaxKeyNameLength);
  return out;
}

}  // namespace

std::string RivuHostStoragePaths::storageKeyForRepository(std::string_view repositoryPath) {
  const std::string normalised =
      RivuPathSafety::requireAbsolutePath("repositoryPath", repositoryPath);
  // The normalised path has no trailing slash except for "/" itself, where the segment is empty
  // and the fallback name applies.
  const std::string lastSegment = normalised.substr(normalised.rfind('/') + 1);
  // The digest covers the whole path, so /a/app and /b/app share the prefix "app-" but are
  // digested from different text.
  return safeKeyName(lastSegment) + "-" + RivuRepositoryStorageKeyHash::digest(normalised);
}

RivuHostStoragePaths RivuHostStoragePaths::resolve(std::string_view repositoryPath) {
  std::error_code error;
  const std::filesystem::path resolved =
      std::filesystem::canonical(std::filesystem::path(std::string(repositoryPath)), error);
  if (error) {
    throw Error("file_system_error", "The repository folder " + std::string(repositoryPath) +
                                         " could not be resolved: " + error.message() + ".");
  }
  ManagedRoots roots = RivuManagedPathPolicy::resolveRoots();
  const std::optional<std::string> keyOverride =
      hostEnvironmentVariable("TREVIX_RIVU_REPOSITORY_STORAGE_KEY");
  if (keyOverride && !text::isBlank(*keyOverride)) {
    RivuPathSafety::requireSafePathSegment("repositoryStorageKey", *keyOverride);
  } else {
    storageKeyForRepository(resolved.string());
  }
  return RivuHostStoragePaths{std::move(roots.cacheDirectory), resolved.string()};
}

}  // namespace trevix
