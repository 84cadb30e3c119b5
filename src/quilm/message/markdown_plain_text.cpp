#include "quilm/message/markdown_plain_text.h"

#include "base/text.h"

#include <array>

namespace trevix::MarkdownPlainText {

namespace {

struct Rule {
  text::Regex pattern;
  // "$1" stands for the first group; anything else is literal.
  std::string_view replacement;
};

std::string applyRule(const Rule& rule, std::string_view subject) {
  if (rule.replacement != "$1") return rule.pattern.replaceAll(subject, rule.replacement);
  std::string out;
  std::size_t at = 0;
  for (const auto& match : rule.pattern.allMatches(subject)) {
    out.append(subject.substr(at, match.offset - at));
    if (match.groups.size() > 1 && match.groups[1]) out.append(*match.groups[1]);
    at = match.offset + match.length;
  }
  out.append(subject.substr(at));
  return out;
}

const std::array<Rule, 8>& rules() {
  using text::Regex;
  // Compiled once per thread; the patterns never change. Order matters: bullets are rewritten
  // before emphasis marks go, so "* item" becomes "• item".
  static const thread_local std::array<Rule, 8> compiled{{
      {Regex(R"(^```.*$)", Regex::MultiLine), ""},
      {Regex(R"(\[([^\]]*)\]\([^)]*\))"), "$1"},
      {Regex(R"(^#{1,6}\s+)", Regex::MultiLine), ""},
      {Regex(R"(^\s*[-*+]\s+)", Regex::MultiLine), "\u2022 "},
      {Regex(R"(^\s*\d+\.\s+)", Regex::MultiLine), ""},
      {Regex(R"(^\s*>\s?)", Regex::MultiLine), ""},
      {Regex(R"(`+)"), ""},
      {Regex(R"((\*\*\*|\*\*|\*|___|__|_))"), ""},
  }};
  return compiled;
}

}  // namespace

std::string strip(std::string_view text) {
  std::string out(text);
  for (const Rule& rule : rules()) out = applyRule(rule, out);
  return text::trim(out);
}

}  // namespace trevix::MarkdownPlainText
