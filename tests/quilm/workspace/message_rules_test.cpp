/*
 * Checks the message rules as plain functions, with no window and mostly from tables of cases: the
 * bubble width and agent inset, which image addresses become a URL, the blocks parsed from a
 * Markdown table, and the plain text stripped from Markdown. A case is named through SCOPED_TRACE,
 * so a failure in a loop tells which row broke. Blocks are read as the variant maps QML gets, so
 * the key strings are part of what is checked. The plain form is checked twice for tables: with
 * tabs between cells, and with padding measured by a width function the caller passes in.
 */
#include "base/text.h"
#include "quilm/message/markdown_document.h"
#include "quilm/message/markdown_plain_text.h"
#include "quilm/message/message_layout.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

TEST(MessageLayoutTest, BubbleWidthAndAgentInset) {
  struct Case {
    double available;
    double bubble;
  };
  // The expected widths fit the available width less 56, held between 50 and 680: 700 gives 644,
  // 156 gives 100, 80 would give 24 and is raised to 50, and 900 would give 844 and is cut to 680.
  // 969 and 970 stand side by side to show that nothing jumps there.
  const Case cases[] = {{970, 680}, {1200, 680}, {900, 680}, {969, 680}, {700, 644},
                        {156, 100}, {106, 50},   {80, 50},   {0, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    EXPECT_EQ(MessageLayout::maximumBubbleWidth(c.available), c.bubble);
  }
  // The inset steps up at exactly 600, so both sides of the limit are checked.
  EXPECT_EQ(MessageLayout::agentInset(599), 8);
  EXPECT_EQ(MessageLayout::agentInset(600), 12);
}

TEST(MarkdownImageTest, TheDefaultViewLoadsOnlyAddressesItMay) {
  const test::TempDir folder;
  // The content is no picture on purpose: the address is judged by the file being there, not by
  // decoding it.
  test::writeFile(folder / "logo.png", "not decoded here");
  const std::string logo = (folder / "logo.png").string();
  const std::string fileUrl = "file://" + logo;
  struct Case {
    std::string address;
    std::string url;  // empty: the alternative text shows
  };
  // Web addresses need https and a host, except that plain http passes for the local machine. A
  // local path must name an existing regular file, which is why the folder and the device are
  // refused in both spellings, and a data address must hold an image. A relative path has nothing
  // to be resolved against, so it is refused too.
  const Case cases[] = {
      {"https://example.org/logo.png", "https://example.org/logo.png"},
      {"http://example.org/logo.png", ""},
      {"http://127.0.0.1:8080/logo.png", "http://127.0.0.1:8080/logo.png"},
      {"http://localhost/logo.png", "http://localhost/logo.png"},
      {logo, fileUrl},
      {fileUrl, fileUrl},
      {(folder / "missing.png").string(), ""},
      {folder.path().string(), ""},
      {"/dev/zero", ""},
      {"file:///dev/zero", ""},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"data:text/html,<b>hi</b>", ""},
      {"images/logo.png", ""},
      {"javascript:alert(1)", ""},
      {"https:///logo.png", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // An empty QUrl turns into an empty string, so a refused address compares equal to the empty
    // `url` of its case.
    EXPECT_EQ(markdownImageUrl(QString::fromStdString(c.address)).toString().toStdString(), c.url);
  }
}

TEST(MarkdownDocumentTest, TablesKeepTheirRowsCellsAndAlignments) {
  const auto blocks = markdownBlocksToVariant(parseMarkdown(
      QStringLiteral("| name | size |\n|:--|--:|\n| a.txt | **2** kB |\n| b |\n\nafter"),
      MarkdownInlineStyle{}));
  ASSERT_EQ(blocks.size(), 2);
  const QVariantMap table = blocks[0].toMap();
  EXPECT_EQ(table[QStringLiteral("kind")], QStringLiteral("table"));
  EXPECT_EQ(table[QStringLiteral("columns")], 2);
  EXPECT_EQ(table[QStringLiteral("headerRows")], 1);
  const QVariantList rows = table[QStringLiteral("rows")].toList();
  ASSERT_EQ(rows.size(), 3);
  // A row may hold fewer cells than the table has columns, as "| b |" does. An empty map then
  // makes a comparison fail instead of an index running past the end; the row index itself relies
  // on the size asserted above.
  const auto cell = [&](int row, int column) {
    const QVariantList cells = rows[row].toList();
    return column < cells.size() ? cells[column].toMap() : QVariantMap();
  };
  EXPECT_EQ(cell(0, 0)[QStringLiteral("html")], QStringLiteral("<b>name</b>"));
  // The alignment comes from the colons of the delimiter row, ":--" for left and "--:" for right,
  // and is repeated on the cells, so a view needs no lookup by column.
  EXPECT_EQ(cell(0, 0)[QStringLiteral("align")], QStringLiteral("left"));
  EXPECT_EQ(cell(0, 1)[QStringLiteral("align")], QStringLiteral("right"));
  EXPECT_EQ(cell(1, 1)[QStringLiteral("html")], QStringLiteral("<b>2</b> kB"));
  EXPECT_EQ(cell(2, 0)[QStringLiteral("html")], QStringLiteral("b"));
  EXPECT_EQ(blocks[1].toMap()[QStringLiteral("html")], QStringLiteral("after"));
}

TEST(MarkdownPlainTextTest, EachRuleInItsOrder) {
  struct Case {
    const char* name;
    const char* markdown;
    const char* plain;
  };
  // Several results follow from rules working on each other's output. The link rule turns
  // "[logo](logo.png)" into "logo" and leaves the "!" before it, and "snake_case" loses its
  // underscore because emphasis marks go wherever they stand.
  const Case cases[] = {
      {"fence lines go, code stays", "```sh\nls -la\n```", "ls -la"},
      {"links keep their text", "see [the docs](docs/guide.md) now", "see the docs now"},
      {"an image keeps its mark", "![logo](logo.png)", "!logo"},
      {"an empty link text", "[](x)", ""},
      {"heading marks", "## Title\n###### Deep", "Title\nDeep"},
      {"a heading needs its space", "#tag", "#tag"},
      {"bullets of each kind", "- a\n* b\n  + c", "\u2022 a\n\u2022 b\n\u2022 c"},
      {"numbered items", "1. one\n  12. twelve", "one\ntwelve"},
      {"quotes", "> quoted\n>tight", "quoted\ntight"},
      {"inline code", "run ``a`b`` and `c`", "run ab and c"},
      {"emphasis even inside words", "snake_case **bold** __strong__ ***all*** _it_",
       "snakecase bold strong all it"},
      {"the four-line example", "## Title\n- item one\n1. item two\n> quoted",
       "Title\n\u2022 item one\nitem two\nquoted"},
      {"a blank line before a bullet goes with it", "a\n\n- b", "a\n\u2022 b"},
      {"trimmed at both ends", "  \n text \n\n", "text"},
      {"case-sensitive and Unicode-safe", "Ünïcode — `ok`", "Ünïcode — ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkdownPlainText::strip(c.markdown), c.plain);
  }
}

TEST(MarkdownPlainTextTest, TablesBecomeRowsOfCells) {
  struct Case {
    const char* name;
    const char* markdown;
    const char* plain;
  };
  // Tabs part the cells here because no width function is passed. A short row ends without a
  // trailing tab, so "| 1 |" gives just "1". In the fence case the closing fence leaves an empty
  // line behind, and in the indented case the first line loses its four spaces to the trimming of
  // the whole text while the second keeps them.
  const Case cases[] = {
      {"rows without the delimiter row, cells between tabs",
       "| preset | type |\n|:--|--:|\n| debug | Debug |\n| release | Release |",
       "preset\ttype\ndebug\tDebug\nrelease\tRelease"},
      {"outer pipes are optional", "a | b\n--- | ---\n1 | 2", "a\tb\n1\t2"},
      {"cells lose their inline marks",
       "| name | link |\n|-|-|\n| **bold** `code` | [docs](d.md) |", "name\tlink\nbold code\tdocs"},
      {"an escaped pipe stays in its cell", "| a \\| b | c |\n|---|---|\n| 1 | 2 |",
       "a | b\tc\n1\t2"},
      {"missing cells are empty, extra ones go", "| a | b |\n|---|---|\n| 1 |\n| 1 | 2 | 3 |",
       "a\tb\n1\n1\t2"},
      {"a blank line ends the table (and goes with a bullet after it)",
       "| a | b |\n|---|---|\n| 1 | 2 |\n\n- c", "a\tb\n1\t2\n\u2022 c"},
      {"text around it goes through the rules", "## Sizes\n| a | b |\n|---|---|\nafter _it_",
       "Sizes\na\tb\nafter it"},
      {"no delimiter row: no table", "| a | b |\n| 1 | 2 |", "| a | b |\n| 1 | 2 |"},
      {"a delimiter row of other width: no table", "| a | b |\n|---|\n| 1 | 2 |",
       "| a | b |\n|---|\n| 1 | 2 |"},
      {"inside a code fence: code", "```\n| a | b |\n|---|---|\n```\n| c | d |\n|---|---|",
       "| a | b |\n|---|---|\n\nc\td"},
      {"indented four: code", "    | a | b |\n    |---|---|", "| a | b |\n    |---|---|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkdownPlainText::strip(c.markdown), c.plain);
  }
}

TEST(MarkdownPlainTextTest, ATablesColumnsLineUpInTheFontItIsShownIn) {
  // Letters 10 wide, a space 4, a hair space 1.
  const MarkdownPlainText::Advance advance = [](std::string_view text) {
    double width = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A hair space takes three bytes in UTF-8, so it is matched as three and the loop skips the
      // other two. Other characters are counted byte by byte, which is right for the ASCII cells
      // used below.
      if (text.substr(i, 3) == "\u200A") {
        width += 1;
        i += 2;
      } else {
        width += text[i] == ' ' ? 4 : 10;
      }
    }
    return width;
  };
  // The last argument is the gap between columns, in the same unit as the widths: 16 is four
  // spaces of 4.
  const std::string plain = MarkdownPlainText::strip(
      "intro\n\n| a | bb |\n|---|---|\n| cccc | d |\n| ee | f |", advance, 16);
  const std::vector<std::string> lines = text::split(plain, '\n');
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "intro");
  // The second column starts at the widest first cell (40) and the gap: 56.
  for (const std::size_t row : {2u, 3u, 4u}) {
    const std::string& line = lines[row];
    // Finds the end of the padding: it closes with a space or with the last byte of a hair space,
    // 0x8A. This works because no second cell holds either byte.
    const std::size_t second = line.find_last_of(" \x8A") + 1;
    EXPECT_DOUBLE_EQ(advance(std::string_view(line).substr(0, second)), 56) << line;
  }
  // "cccc" is 40 wide and four spaces bring it to 56; "ee" is 20 and needs nine spaces for the
  // other 36. The header's "a" needs 46, which spaces alone can't give: eleven make 44 and two
  // hair spaces the rest.
  EXPECT_EQ(lines[3], "cccc    d");
  EXPECT_EQ(lines[4], "ee         f");
}

}  // namespace
}  // namespace trevix
