#include "quilm/message/markdown_plain_text.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <vector>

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

// The rules that apply inside a line, and so inside a table's cell.
constexpr std::size_t kLinkRule = 1;
constexpr std::size_t kCodeRule = 6;
constexpr std::size_t kEmphasisRule = 7;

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

const text::Regex& fencePattern() {
  static const thread_local text::Regex pattern(R"(^ {0,3}(`{3,}|~{3,}))");
  return pattern;
}

// A table's delimiter row: cells of dashes with optional colons, between pipes.
const text::Regex& delimiterPattern() {
  static const thread_local text::Regex pattern(
      R"(^ {0,3}\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$)");
  return pattern;
}

using Row = std::vector<std::string>;

// A row's cells: the line split at its unescaped pipes, less the outer ones, each trimmed.
Row cellsOf(std::string_view line) {
  std::string row = text::trim(line);
  if (!row.empty() && row.front() == '|') row.erase(0, 1);
  if (!row.empty() && row.back() == '|' && !(row.size() > 1 && row[row.size() - 2] == '\\')) {
    row.pop_back();
  }
  Row cells(1);
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cells.back() += '|';
      ++i;
    } else if (row[i] == '|') {
      cells.emplace_back();
    } else {
      cells.back() += row[i];
    }
  }
  for (std::string& cell : cells) cell = text::trim(cell);
  return cells;
}

bool hasPipe(std::string_view line) {
  return line.find('|') != std::string_view::npos;
}

// A stretch of lines: text that goes through the rules, or a table's rows.
struct Piece {
  std::vector<std::string> lines;
  std::vector<Row> rows;
  bool table = false;
};

std::vector<Piece> piecesOf(std::string_view text) {
  const std::vector<std::string> lines = text::split(text, '\n');
  std::vector<Piece> pieces;
  const auto plain = [&]() -> Piece& {
    if (pieces.empty() || pieces.back().table) pieces.emplace_back();
    return pieces.back();
  };
  std::string fence;  // the open fence's marks, while inside one
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (const auto mark = fencePattern().firstMatch(line)) {
      const std::string marks = *mark->groups[1];
      if (fence.empty()) {
        fence = marks;
      } else if (marks[0] == fence[0] && marks.size() >= fence.size() &&
                 text::isBlank(std::string_view(line).substr(mark->offset + mark->length))) {
        fence.clear();
      }
      plain().lines.push_back(line);
      continue;
    }
    // A header row, then a delimiter row of as many cells.
    const bool header = fence.empty() && hasPipe(line) && i + 1 < lines.size() &&
                        hasPipe(lines[i + 1]) && delimiterPattern().fullMatch(lines[i + 1]) &&
                        text::trimLeft(line).size() + 4 > line.size();
    const Row headerCells = header ? cellsOf(line) : Row();
    if (!header || cellsOf(lines[i + 1]).size() != headerCells.size()) {
      plain().lines.push_back(line);
      continue;
    }
    Piece table;
    table.table = true;
    table.rows.push_back(headerCells);
    i += 2;
    for (; i < lines.size() && hasPipe(lines[i]) && !text::isBlank(lines[i]); ++i) {
      Row cells = cellsOf(lines[i]);
      cells.resize(headerCells.size());
      table.rows.push_back(std::move(cells));
    }
    --i;
    pieces.push_back(std::move(table));
  }
  return pieces;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string stripCell(std::string cell) {
  for (const std::size_t rule : {kLinkRule, kCodeRule, kEmphasisRule}) {
    cell = applyRule(rules()[rule], cell);
  }
  return cell;
}

// Rows of cells; `pad` gives what follows cell `column` (not a row's last), given the line so far.
template <typename Pad>
std::string tableText(const std::vector<Row>& rows, const Pad& pad) {
  std::vector<std::string> lines;
  for (const Row& row : rows) {
    // Empty cells at the end need no room.
    std::size_t used = row.size();
    while (used > 0 && row[used - 1].empty()) --used;
    std::string line;
    for (std::size_t column = 0; column < used; ++column) {
      line += row[column];
      if (column + 1 < used) line += pad(line, column);
    }
    lines.push_back(std::move(line));
  }
  return joinLines(lines);
}

template <typename TableText>
std::string stripWith(std::string_view text, const TableText& table) {
  std::vector<std::string> parts;
  for (Piece& piece : piecesOf(text)) {
    if (!piece.table) {
      std::string out = joinLines(piece.lines);
      for (const Rule& rule : rules()) out = applyRule(rule, out);
      parts.push_back(std::move(out));
      continue;
    }
    for (Row& row : piece.rows) {
      for (std::string& cell : row) cell = stripCell(std::move(cell));
    }
    parts.push_back(table(piece.rows));
  }
  return text::trim(joinLines(parts));
}

}  // namespace

std::string strip(std::string_view text) {
  return stripWith(text, [](const std::vector<Row>& rows) {
    return tableText(rows, [](const std::string&, std::size_t) { return std::string("\t"); });
  });
}

std::string strip(std::string_view text, const Advance& advance, double gap) {
  constexpr std::string_view kSpace = " ";
  constexpr std::string_view kHairSpace = "\u200A";
  return stripWith(text, [&](const std::vector<Row>& rows) {
    // Where each column starts: after the widest cell of the one before and the gap.
    std::vector<double> starts(1, 0.0);
    for (std::size_t column = 0;; ++column) {
      double widest = -1;
      for (const Row& row : rows) {
        if (column < row.size()) widest = std::max(widest, advance(row[column]));
      }
      if (widest < 0) break;
      starts.push_back(starts.back() + widest + gap);
    }
    // Measured on the line itself, so that the font's shaping of the padding counts.
    return tableText(rows, [&](const std::string& line, std::size_t column) {
      const double target = starts[column + 1];
      std::string padding(kSpace);
      for (const std::string_view unit : {kSpace, kHairSpace}) {
        if (advance(unit) <= 0) continue;  // a font without it: it would never get there
        while (advance(line + padding + std::string(unit)) <= target) padding += unit;
      }
      return padding;
    });
  });
}

}  // namespace trevix::MarkdownPlainText
