/*
 * Derives a GitHub repository name from an inspected folder's remote, and tells whether the folder
 * lies below its repository's top level.
 */
#include "models/rivu_local_repository_inspection.h"

#include "base/text.h"

#include <string_view>

namespace trevix {
namespace {

constexpr std::string_view kGithubHost = "github.com";

bool removePrefix(std::string& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.erase(0, prefix.size());
  return true;
}

}  // namespace

std::optional<std::string> RivuLocalRepositoryInspection::githubRepositoryName() const {
  std::string remote = text::trim(remoteUrl.value_or(""));
  if (remote.empty()) return std::nullopt;
  if (text::toLower(remote).find(kGithubHost) == std::string::npos) return std::nullopt;
  removePrefix(remote, "git@github.com:");
  if (!removePrefix(remote, "https://github.com/")) removePrefix(remote, "http://github.com/");
  if (remote.ends_with(".git")) remote.erase(remote.size() - 4);
  if (remote.empty()) return std::nullopt;
  return remote;
}

bool RivuLocalRepositoryInspection::recommendsRepositoryRoot() const {
  // Outside a repository there is no root to recommend, hence the first test.
  return hasGitRepository && selectedPath != repositoryPath;
}

}  // namespace trevix
