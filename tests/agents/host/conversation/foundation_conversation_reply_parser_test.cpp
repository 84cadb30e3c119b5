/*
 * Checks how a model's reply is split into routing JSON and the text a reader sees. A table feeds
 * whole replies to parse and compares both halves, covering closed, unclosed, malformed and absent
 * envelopes; a second test pins the line-break trimming on its own.
 */
#include "agents/host/conversation/foundation_conversation_reply_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevix {
namespace {

using Parser = FoundationConversationReplyParser;

struct ParseCase {
  const char* name;
  std::string reply;
  // Empty when no usable envelope was found, which includes a blank one and the malformed markers,
  // even though their text is still removed from the visible reply.
  std::optional<std::string> envelope;
  std::string visible;
};

TEST(FoundationConversationReplyParserTest, SeparatesEnvelopesFromTheVisibleReply) {
  const std::string open(Parser::kOpeningSentinel);
  const std::string close(Parser::kClosingSentinel);
  const ParseCase cases[] = {
      {"well formed", "Done.\n" + open + "{\"disposition\":\"conversationOnly\"}" + close +
                          "\n\nMore",
       "{\"disposition\":\"conversationOnly\"}", "Done.\nMore"},
      {"empty envelope", "Hi " + open + "  " + close + "\r\nthere", std::nullopt, "Hi there"},
      {"unclosed drops the rest of its line",
       "Done.\n" + open + "{\"disposition\":\"x\"} tail\nNext line\nLast", std::nullopt,
       "Done.\nNext line\nLast"},
      {"unclosed on the last line", "Done. " + open + "{}", std::nullopt, "Done. "},
      {"malformed closed", "Before [trevix:route] {\"a\":1} [/trevix:route] after", std::nullopt,
       "Beforeafter"},
      {"malformed closed in brackets of any case",
       "Before \u27E6TREVIX:Route\u27E7 {} \u27E6/trevix:ROUTE\u27E7\n\nafter", std::nullopt,
       "Beforeafter"},
      {"malformed unclosed", "Before [trevix:route] {\"a\":1} rest\nafter", std::nullopt,
       "Beforeafter"},
      {"bare routing object", "  {\"disposition\":\"directChange\",\"instruction\":\"x\"}",
       std::nullopt, ""},
      {"bare object with merge flag", "{\"Disposition\":1,\"mergeWhenReady\":true}",
       std::nullopt, ""},
      {"ordinary JSON stays", "{\"disposition\":\"x\"}", std::nullopt,
       "{\"disposition\":\"x\"}"},
      {"plain reply", "Just text.\n", std::nullopt, "Just text.\n"},
  };
  // In the first row the break before the envelope stays and the two after it go, giving
  // "Done.\nMore". An unclosed envelope costs the rest of its line, while the lines below survive.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Parser::Parsed parsed = Parser::parse(c.reply);
    EXPECT_EQ(parsed.envelopeJson, c.envelope);
    EXPECT_EQ(parsed.visibleText, c.visible);
  }
}

// Trimming stops at the first character that is not a carriage return or line feed, so a leading
// space protects the break behind it, and trailing breaks stay.
TEST(FoundationConversationReplyParserTest, TrimBoundaryRemovesOnlyLeadingLineBreaks) {
  EXPECT_EQ(Parser::trimBoundary("\r\n\n\rtext\n"), "text\n");
  EXPECT_EQ(Parser::trimBoundary(" \ntext"), " \ntext");
}

}  // namespace
}  // namespace trevix
