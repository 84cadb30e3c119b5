#include "quilm/message/markdown_plain_text.h"
#include "quilm/message/message_layout.h"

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
