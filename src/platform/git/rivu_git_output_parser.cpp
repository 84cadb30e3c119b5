#include "platform/git/rivu_git_output_parser.h"

#include "base/text.h"
#include "platform/paths/rivu_path_safety.h"

#include <set>

namespace trevix {

std::vector<std::string> RivuGitOutputParser::nullSeparatedRepositoryPaths(
    std::string_view output) {
  std::vector<std::string> paths;
  for (const std::string& path : text::split(output, '\0', text::EmptyParts::drop)) {
    paths.push_back(RivuPathSafety::requireRepositoryRelativePath("gitReportedPath", path));
  }
  return paths;
}

bool RivuGitOutputParser::sameRepositoryPaths(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

}  // namespace trevix
