#pragma once

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// Removes surplus blank lines at the end of staged ".dart" files that git's whitespace check
// reported, inside one lane's worktree, never through a symbolic link.
//
// Lifetime: stateless; repairDartEndings() copies its inputs into a task that does the file work
// off the event loop and that its caller awaits.
class RivuCheckpointWhitespace {
 public:
  // Returns the repository-relative paths it rewrote, in the order of their first report, each
  // once. The file work runs off the event loop.
  static QCoro::Task<std::vector<std::string>> repairDartEndings(
      std::vector<std::string> stagedPaths, std::string checkOutput, std::string laneDirectory);

  // The reported paths of "<path>.dart:<line>: new blank line at EOF." lines, in output order.
  static std::vector<std::string> reportedDartEndings(std::string_view checkOutput);

  // The length to keep so that exactly one final line ending remains, in the file's style.
  static std::size_t trimmedLength(std::string_view content);

  // The synchronous body of repairDartEndings.
  static std::vector<std::string> repairDartEndingsNow(const std::vector<std::string>& stagedPaths,
                                                       std::string_view checkOutput,
                                                       const std::string& laneDirectory);
};

}  // namespace trevix
