/*
 * Takes conversation identifiers apart by prefix, "::" parts and role ending, and derives from
 * them the transport and feed names. Each function works on its argument alone; feedScopeOf tries
 * the ticket form first and leaves the rest to transportConversationIdOf.
 */
#include "gateway/workspace/rivu_screen_conversation_ids.h"

#include "base/text.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"

#include <array>
#include <vector>

namespace trevix {

namespace {

constexpr std::array<std::string_view, 4> kRoleEndings = {"-manager", "-worker", "-reviewer",
                                                          "-publisher"};
constexpr std::string_view kProjectPrefix = "project-";
constexpr std::string_view kRolePrefix = "ticket-";

std::vector<std::string> partsOf(std::string_view conversationId) {
  return text::split(conversationId, "::");
}

}  // namespace

std::optional<std::string> RivuScreenConversationIds::ticketIdOf(std::string_view conversationId) {
  const std::string trimmed = text::trim(conversationId);
  if (!trimmed.starts_with("ticket::")) return std::nullopt;
  const std::vector<std::string> parts = partsOf(trimmed);
  if (parts.size() != 3 || text::isBlank(parts[2])) return std::nullopt;
  return parts[2];
}

std::optional<std::string> RivuScreenConversationIds::sketchIdOf(std::string_view conversationId) {
  // The first part must match exactly, so "sketches::p1::gallery" is not taken for a sketch.
  const std::vector<std::string> parts = partsOf(text::trim(conversationId));
  if (parts.size() != 3 || parts[0] != "sketch" || parts[2].empty()) return std::nullopt;
  return parts[2];
}

std::string RivuScreenConversationIds::transportConversationIdOf(std::string_view conversationId) {
  if (RivuSketchConversationIdentity::isGallery(conversationId)) return "sketches";
  if (const std::optional<std::string> sketchId = sketchIdOf(conversationId)) {
    return "sketch-" + *sketchId;
  }
  return "project";
}

std::string RivuScreenConversationIds::feedScopeOf(std::string_view conversationId) {
  // A ticket has to be caught here, since the transport name of "ticket::p1::t7" is just
  // "project", while its feed scope is "ticket-t7".
  if (const std::optional<std::string> ticketId = ticketIdOf(conversationId)) {
    return "ticket-" + *ticketId;
  }
  return transportConversationIdOf(conversationId);
}

std::optional<std::string> RivuScreenConversationIds::projectIdIn(std::string_view trimmedId) {
  if (trimmedId.starts_with("ticket::") || trimmedId.starts_with("sketch::") ||
      trimmedId.starts_with("sketches::")) {
    const std::vector<std::string> parts = partsOf(trimmedId);
    // A "::" form with a missing or blank part falls through to the end and yields nothing.
    if (parts.size() == 3 && !text::isBlank(parts[1]) && !text::isBlank(parts[2])) {
      return parts[1];
    }
  }
  if (trimmedId.starts_with(kProjectPrefix)) {
    // A bare "project-" yields an empty string, not nullopt.
    return std::string(trimmedId.substr(kProjectPrefix.size()));
  }
  return std::nullopt;
}

std::optional<std::string> RivuScreenConversationIds::roleTicketIdOf(std::string_view trimmedId) {
  if (!trimmedId.starts_with(kRolePrefix)) return std::nullopt;
  for (const std::string_view ending : kRoleEndings) {
    // The length test keeps prefix and ending from sharing a hyphen: "ticket-worker" matches both
    // but has 13 characters, fewer than 7 + 7, and is refused. Without it the length below would
    // wrap around. "ticket-t7-worker" has 16, which leaves the 2 of "t7".
    if (trimmedId.size() < kRolePrefix.size() + ending.size() || !trimmedId.ends_with(ending)) {
      continue;
    }
    return std::string(trimmedId.substr(kRolePrefix.size(),
                                        trimmedId.size() - kRolePrefix.size() - ending.size()));
  }
  return std::nullopt;
}

}  // namespace trevix
