#pragma once

// The screen conversation identifiers ("project-<projectId>", "ticket::<projectId>::<ticketId>",
// "sketch::<projectId>::<sketchId>", "sketches::<projectId>::gallery" and the older role forms of
// a ticket) and what each names without any account state. Stateless.

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class RivuScreenConversationIds {
 public:
  static std::optional<std::string> ticketIdOf(std::string_view conversationId);
  static std::optional<std::string> sketchIdOf(std::string_view conversationId);
  // "sketches" for the gallery, "sketch-<sketchId>" for a sketch, else "project".
  static std::string transportConversationIdOf(std::string_view conversationId);
  // "ticket-<ticketId>" for a ticket's conversation, else the backend conversation.
  static std::string feedScopeOf(std::string_view conversationId);
  // The project a trimmed identifier carries in itself (the "::" forms and "project-<id>").
  static std::optional<std::string> projectIdIn(std::string_view trimmedId);
  // The ticket of a trimmed role identifier ("ticket-<ticketId>-worker" and its siblings).
  static std::optional<std::string> roleTicketIdOf(std::string_view trimmedId);
};

}  // namespace trevix
