#include "agents/runs/foundation_run_fragment.h"

#include "base/text.h"
#include "models/rivu_run_handoff.h"

#include <algorithm>
#include <cstdint>

namespace trevix {
namespace {

// The trimmed end of `text` holding more than `units` UTF-16 units where the text has them, or
// the whole trimmed text. A UTF-8 byte is at most one unit, and three bytes at least one, so
// the last 3 * (units + 1) bytes hold enough unless the text runs to blanks there.
std::string fragmentEnd(std::string_view text, std::size_t units) {
  const std::size_t window = 3 * (units + 1) + 3;
  if (text.size() > window) {
    std::size_t start = text.size() - window;
    // Begin at a character, not inside one.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      ++start;
    }
    std::string end = text::trim(text.substr(start));
    if (text::utf16Length(end) > units) return end;
  }
  return text::trim(text);
}

}  // namespace

std::string FoundationRunFragment::visibleTail(const std::vector<std::string_view>& texts,
                                               std::size_t limit) {
  // From the last text back, until the pieces hold more than the tail can show; the cut then
  // falls inside them exactly where it would fall in the whole joined text.
  std::vector<std::string> pieces;
  std::size_t units = 0;
  for (auto text = texts.rbegin(); text != texts.rend() && units <= limit; ++text) {
    const std::size_t separator = pieces.empty() ? 0 : 2;
    std::string piece = fragmentEnd(*text, limit - units + 1);
    if (piece.empty()) continue;
    units += separator + text::utf16Length(piece);
    pieces.push_back(std::move(piece));
  }
  std::string joined;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (!joined.empty()) joined += "\n\n";
    joined += *piece;
  }
  return RivuRunHandoff::boundedTail(joined, static_cast<std::int64_t>(limit));
}

}  // namespace trevix
