#include "platform/git/rivu_git_output_parser.h"

#include "platform/paths/rivu_path_safety.h"

#include <set>

namespace trevix {

std::vector<std::string> RivuGitOutputParser::nullSeparatedRepositoryPaths(
    std::string_view output) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) {
      paths.push_back(RivuPathSafety::requireRepositoryRelativePath(
          "gitReportedPath", std::string(output.substr(start, end - start))));
    }
    start = end + 1;
  }
  return paths;
}

bool RivuGitOutputParser::sameRepositoryPaths(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

}  // namespace trevix
