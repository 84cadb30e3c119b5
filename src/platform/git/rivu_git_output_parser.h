#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// Turns the NUL-separated path lists of git's "-z" output into validated path lists.
class RivuGitOutputParser {
 public:
  // Empty pieces are dropped; duplicates and order are kept. A piece that is not a
  // repository-relative path throws the path rule's failure.
  static std::vector<std::string> nullSeparatedRepositoryPaths(std::string_view output);
  // The same set of paths, ignoring order and duplicates.
  static bool sameRepositoryPaths(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b);
};

}  // namespace trevix
