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
  const Case cases[] = {{970, 680}, {1200, 680}, {900, 680}, {969, 680}, {700, 644},
                        {156, 100}, {106, 50},   {80, 50},   {0, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    EXPECT_EQ(MessageLayout::maximumBubbleWidth(c.available), c.bubble);
  }
  EXPECT_EQ(MessageLayout::agentInset(599), 8);
  EXPECT_EQ(MessageLayout::agentInset(600), 12);
}

TEST(MarkdownImageTest, TheDefaultViewLoadsOnlyAddressesItMay) {
  const test::TempDir folder;
  test::writeFile(folder / "logo.png", "not decoded here");
  const std::string logo = (folder / "logo.png").string();
  const std::string fileUrl = "file://" + logo;
  struct Case {
    std::string address;
    std::string url;  // empty: the alternative text shows
  };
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
  const auto cell = [&](int row, int column) {
    const QVariantList cells = rows[row].toList();
    return column < cells.size() ? cells[column].toMap() : QVariantMap();
  };
  EXPECT_EQ(cell(0, 0)[QStringLiteral("html")], QStringLiteral("<b>name</b>"));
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

}  // namespace
}  // namespace trevix
