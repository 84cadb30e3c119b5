/*
 * Separates a reply's routing block from the text to show. parse() looks for the exact sentinels
 * first and leaves other spellings of the marker, and bare routing JSON, to
 * stripMalformedRouteEnvelope(). Searches that ignore case run on a lowered copy, while the cuts
 * are made in the reply itself.
 */
#include "agents/host/conversation/foundation_conversation_reply_parser.h"

#include "base/text.h"

#include <algorithm>

namespace trevix {

namespace {

// ASCII lower case keeps every byte offset, so positions found in the copy hold in the reply.
std::string replyAsciiLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return lower;
}

// The reply after the first line break at or after `from`; nothing when there is none.
std::string_view replyAfterLine(std::string_view reply, std::size_t from) {
  const std::size_t lineEnd = reply.find_first_of("\r\n", from);
  if (lineEnd == std::string_view::npos) return {};
  std::size_t next = lineEnd + 1;
  // A CR LF pair counts as one break; otherwise the LF would stay at the start of the rest.
  if (reply[lineEnd] == '\r' && next < reply.size() && reply[next] == '\n') ++next;
  return reply.substr(next);
}

constexpr std::string_view kOpenBracket = "\u27E6";
constexpr std::string_view kCloseBracket = "\u27E7";

// Line breaks are left out, so the scan back from the marker cannot pass the start of its line.
bool replyIsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

FoundationConversationReplyParser::Parsed FoundationConversationReplyParser::parse(
    std::string_view reply) {
  const std::size_t open = reply.find(kOpeningSentinel);
  if (open == std::string_view::npos) {
    return Parsed{.envelopeJson = std::nullopt, .visibleText = stripMalformedRouteEnvelope(reply)};
  }
  const std::size_t bodyStart = open + kOpeningSentinel.size();
  const std::size_t close = reply.find(kClosingSentinel, bodyStart);
  std::string before(reply.substr(0, open));
  // With no closing sentinel, the text from the opening one to the end of its line is cut; if no
  // line break follows, the rest of the reply goes.
  if (close == std::string_view::npos) {
    return Parsed{.envelopeJson = std::nullopt,
                  .visibleText = before + std::string(replyAfterLine(reply, open))};
  }
  std::string json = text::trim(reply.substr(bodyStart, close - bodyStart));
  // Sentinels with only white space between them give no JSON but are still cut from the text.
  return Parsed{
      .envelopeJson = json.empty() ? std::nullopt : std::optional<std::string>(std::move(json)),
      .visibleText = before + trimBoundary(reply.substr(close + kClosingSentinel.size()))};
}

std::string FoundationConversationReplyParser::stripMalformedRouteEnvelope(std::string_view reply) {
  const std::string lower = replyAsciiLower(reply);
  const std::size_t marker = lower.find(kMarker);
  if (marker == std::string::npos) {
    return looksLikeRoutingJson(text::trimLeft(reply)) ? std::string() : std::string(reply);
  }
  std::size_t start = marker;
  // Blanks and brackets before the marker are cut with it. The special bracket takes several bytes
  // in UTF-8, so it is compared and skipped whole.
  while (start > 0) {
    if (replyIsBlank(reply[start - 1]) || reply[start - 1] == '[') {
      --start;
    } else if (start >= kOpenBracket.size() &&
               reply.substr(start - kOpenBracket.size(), kOpenBracket.size()) == kOpenBracket) {
      start -= kOpenBracket.size();
    } else {
      break;
    }
  }
  const std::string closing = "/" + std::string(kMarker);
  // In "[trevix:route]{}[/trevix:route]" the marker is at 1 and start becomes 0. The closing text
  // is found at 17 and is 13 long, so rest begins at 30, passes the last bracket to 31, and
  // nothing remains.
  const std::size_t closeAt = lower.find(closing, marker + 1);
  std::string before(reply.substr(0, start));
  if (closeAt == std::string::npos) return before + std::string(replyAfterLine(reply, marker));
  std::size_t rest = closeAt + closing.size();
  while (rest < reply.size()) {
    if (replyIsBlank(reply[rest]) || reply[rest] == ']') {
      ++rest;
    } else if (reply.substr(rest, kCloseBracket.size()) == kCloseBracket) {
      rest += kCloseBracket.size();
    } else {
      break;
    }
  }
  return before + trimBoundary(reply.substr(rest));
}

std::string FoundationConversationReplyParser::trimBoundary(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == '\n' || text[start] == '\r')) ++start;
  return std::string(text.substr(start));
}

bool FoundationConversationReplyParser::looksLikeRoutingJson(std::string_view text) {
  if (text.empty() || text.front() != '{') return false;
  // This is a text search and not a parse, so cut-off JSON is recognised too. The keys below are
  // in lower case because the copy is.
  const std::string lower = replyAsciiLower(text);
  return lower.find("\"disposition\"") != std::string::npos &&
         (lower.find("\"instruction\"") != std::string::npos ||
          lower.find("\"mergewhenready\"") != std::string::npos);
}

}  // namespace trevix
