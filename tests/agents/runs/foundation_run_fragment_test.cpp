/*
 * Compares the visible tail of a run's output with a plain reference that joins all the texts
 * first and cuts afterwards. The first test feeds both the same table of texts and limits, chosen
 * around long input, wide characters, blanks and exact bounds. The second uses the default limit
 * and checks the outcome directly, without the reference.
 */
#include "agents/runs/foundation_run_fragment.h"

#include "base/text.h"
#include "models/rivu_run_handoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace foundation_run_fragment_test {

// The plain rule the tail must equal: every text trimmed, empty ones left out, joined by a blank
// line, then bounded as a hand-off tail.
std::string joinedFragmentTail(const std::vector<std::string>& texts, std::size_t limit) {
  std::string joined;
  for (const std::string& text : texts) {
    const std::string trimmed = text::trim(text);
    if (trimmed.empty()) continue;
    // The separator is added only between texts that survived trimming, so "  First.  ", "", "\n",
    // "Second." gives "First.", a blank line and "Second.", with no gap for the empty ones.
    if (!joined.empty()) joined += "\n\n";
    joined += trimmed;
  }
  return RivuRunHandoff::boundedTail(joined, static_cast<std::int64_t>(limit));
}

TEST(FoundationRunFragmentTest, TheTailEqualsTheBoundedTailOfAllTextsJoined) {
  struct FragmentCase {
    const char* label;
    std::vector<std::string> texts;
    std::size_t limit;
  };
  const std::string line = "A line of output.\n";
  std::string longOutput;
  for (int i = 0; i < 3000; ++i) longOutput += line;
  // About 43,000 characters once joined, so with a limit of 16000 the tail has to be gathered from
  // many short texts and their separators.
  std::vector<std::string> manySmall;
  for (int i = 0; i < 4000; ++i) manySmall.push_back("step " + std::to_string(i));
  // Four UTF-16 units in all, since the last character takes a surrogate pair. One wideOutput is
  // thus 12,000 units, and the two together pass the 16000 limit.
  const std::string wide = "\u00e9\u4e2d\U0001F600";  // two, three and four bytes
  std::string wideOutput;
  for (int i = 0; i < 3000; ++i) wideOutput += wide;
  // The cases with limit 100 sit on the edge: 50 + 2 + 48 is exactly 100, 50 + 2 + 49 is 101, and
  // a pair followed by 99 letters is 101 units, which puts the cut between the two halves of the
  // pair.
  const std::vector<FragmentCase> cases = {
      {"short texts", {"  First.  ", "", "\n", "Second."}, 16000},
      {"nothing visible", {" ", "\t\n"}, 16000},
      {"one long output", {"Plan.", longOutput}, 16000},
      {"many small messages", manySmall, 16000},
      {"characters of every width", {"Start.", wideOutput, wideOutput}, 16000},
      {"a long blank run just before the tail",
       {"Head " + std::string(200, 'h'), std::string(300, 'x') + std::string(400, ' ') +
                                             std::string(90, 'y')},
       100},
      {"the tail ends exactly at a separator", {std::string(50, 'a'), std::string(48, 'b')}, 100},
      {"one unit over the bound", {std::string(50, 'a'), std::string(49, 'b')}, 100},
      {"a pair straddling the cut", {"\U0001F600" + std::string(99, 'z')}, 100},
      {"lines near the cut", {std::string(40, 'p') + "\nline\n" + std::string(70, 'q')}, 100},
  };
  for (const FragmentCase& fragmentCase : cases) {
    SCOPED_TRACE(fragmentCase.label);
    // The views borrow from the case's strings, which live in the table for the whole loop.
    std::vector<std::string_view> views(fragmentCase.texts.begin(), fragmentCase.texts.end());
    EXPECT_EQ(FoundationRunFragment::visibleTail(views, fragmentCase.limit),
              joinedFragmentTail(fragmentCase.texts, fragmentCase.limit));
  }
}

TEST(FoundationRunFragmentTest, ALongOutputKeepsItsLastCharacters) {
  std::string output;
  for (int i = 0; i < 5000; ++i) output += "line " + std::to_string(i) + "\n";
  const std::string tail = FoundationRunFragment::visibleTail({"Earlier answer.", output});
  EXPECT_LE(text::utf16Length(tail), FoundationRunFragment::kVisibleLimit);
  // The output ends in a newline, so this also shows that the tail is trimmed at its end.
  EXPECT_TRUE(tail.ends_with("line 4999"));
  EXPECT_EQ(tail.find("Earlier answer."), std::string::npos);
}

}  // namespace foundation_run_fragment_test
}  // namespace trevix
