#pragma once

// Markdown turned into plain text for places that show it unformatted: the collapsed form of a
// long message and the two-line descriptions of ticket cards. Crude on purpose: a fixed series of
// replacements, so that every caller sees the same text.

#include <string>
#include <string_view>

namespace trevix::MarkdownPlainText {

std::string strip(std::string_view text);

}  // namespace trevix::MarkdownPlainText
