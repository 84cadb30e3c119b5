#pragma once

// The rules through which every path, git name and process argument of the host layer passes.
// Each returns the value in its normalised form or throws RivuPlatformFoundationException whose
// message starts with the label that names the rejected value. Pure; safe anywhere.

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class RivuPathSafety {
 public:
  RivuPathSafety() = delete;

  static std::string requireAbsolutePath(std::string_view label, std::string_view path);
  static std::string requireDescendant(std::string_view path, std::string_view label,
                                       std::string_view root, bool allowRoot = false);
  static std::string joinAbsolute(std::string_view root, const std::vector<std::string>& segments);
  static std::string parentAbsolute(std::string_view label, std::string_view path);
  static std::string requireSafePathSegment(std::string_view label, std::string_view segment);
  static std::string requireRepositoryRelativePath(std::string_view label, std::string_view path);
  static std::string requireProcessArgument(std::string_view argument);
  static std::string requireGitObjectId(std::string_view label, std::string_view value);
  static std::string requireGitReference(std::string_view label, std::string_view value);
  static std::string requireRemoteLocator(std::string_view value);
  static std::string requireRemoteName(std::string_view value);
  static std::string requireCommitMessage(std::string_view message);
};

}  // namespace trevix
