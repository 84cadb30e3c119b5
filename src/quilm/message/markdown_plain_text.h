#pragma once

// Markdown turned into plain text for places that show it unformatted: the collapsed form of a
// long message and the two-line descriptions of ticket cards. Crude on purpose: a fixed series of
// replacements, so that every caller sees the same text; only tables are read as tables (outside
// code fences), so that they show as rows of cells rather than pipes.

#include <functional>
#include <string>
#include <string_view>

namespace trevix::MarkdownPlainText {

// Tables become their rows without the delimiter row, cells separated by a tab, each cell without
// its links' addresses, code marks and emphasis.
std::string strip(std::string_view text);

// The width of a text in the font it is shown in.
using Advance = std::function<double(std::string_view)>;

// As strip, with each table's columns lined up in that font: every cell but a row's last is
// padded with spaces (hair spaces for the last pixels) to its column's widest cell and `gap`.
std::string strip(std::string_view text, const Advance& advance, double gap);

}  // namespace trevix::MarkdownPlainText
