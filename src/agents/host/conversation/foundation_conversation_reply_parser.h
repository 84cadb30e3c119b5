#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Takes a route envelope (a private JSON block between two sentinels) out of an agent's reply and
// gives the text the user sees. Agents are told never to write one; the turn monitor passes its
// fall-back replies through here so that a stray envelope never reaches the transcript.
struct FoundationConversationReplyParser {
  static constexpr std::string_view kOpeningSentinel = "\u27E6trevix:route\u27E7";
  static constexpr std::string_view kClosingSentinel = "\u27E6/trevix:route\u27E7";
  static constexpr std::string_view kMarker = "trevix:route";

  struct Parsed {
    std::optional<std::string> envelopeJson;
    std::string visibleText;
  };

  static Parsed parse(std::string_view reply);
  // Removes any other occurrence of the marker (any case) with its brackets; a reply that is
  // nothing but a bare routing object becomes empty.
  static std::string stripMalformedRouteEnvelope(std::string_view reply);
  // Leading line breaks removed.
  static std::string trimBoundary(std::string_view text);
  static bool looksLikeRoutingJson(std::string_view text);
};

}  // namespace trevix
