#pragma once

// The visible tail of a run's output: its non-empty trimmed texts joined by blank lines, bounded
// to the last characters as a hand-off tail is. Called on every output event of a run, so it
// reads only as much of the texts, from their end, as the tail can show: a long run costs time
// in proportion to its new output, not to all its output again.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct FoundationRunFragment {
  static constexpr std::size_t kVisibleLimit = 16000;

  // Equal to `RivuRunHandoff::boundedTail` of the trimmed, non-empty texts joined by "\n\n".
  static std::string visibleTail(const std::vector<std::string_view>& texts,
                                 std::size_t limit = kVisibleLimit);
};

}  // namespace trevix
