#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// Which conversation ids name a project's sketch gallery, which ids are aliases of one sketch,
// and which id a design agent's new sketch receives. Stateless.
class RivuSketchConversationIdentity {
 public:
  // "sketches", or "sketches::<projectId>::gallery"; the text is not trimmed.
  static bool isGallery(std::string_view conversationId);
  static std::string galleryId(std::string_view projectId);
  // "sketch-" once before the id without its repeated leading "sketch-"; a blank id gives "".
  static std::string canonicalId(std::string_view sketchId);
  // The canonical id, its backend conversation id, the bare id and the trimmed id, without
  // empties or repeats.
  static std::vector<std::string> aliases(std::string_view sketchId);
  static bool matches(std::string_view conversationId, std::string_view sketchId);
  // "sketch-concept-" and the SHA-256 hex digest of the text: the same for the same text.
  static std::string reservedSketchId(std::string_view text);
};

}  // namespace trevix
