#pragma once

#include <optional>
#include <string>

namespace trevix {

// Which conversation a composer draft belongs to: a project's Main Chat, a ticket's conversation,
// or a sketch (or the sketch gallery) of a project.
struct ComposerDraftScope {
  std::string projectId;
  bool isSketch = false;
  std::optional<std::string> ticketId{};  // never with isSketch
  std::optional<std::string> sketchId{};  // only with isSketch

  // The ticket id is dropped for a sketch scope and the sketch id for any other.
  static ComposerDraftScope of(std::string projectId, std::optional<std::string> sketchId,
                               bool isSketch, std::optional<std::string> ticketId);

  bool isMainChat() const { return !isSketch && !ticketId; }
  bool isTicket() const { return !isSketch && ticketId.has_value(); }
  // The compact JSON array of the project id and the sketch id (null without one).
  std::string persistenceKey() const;

  friend bool operator==(const ComposerDraftScope&, const ComposerDraftScope&) = default;
  friend auto operator<=>(const ComposerDraftScope&, const ComposerDraftScope&) = default;
};

}  // namespace trevix
