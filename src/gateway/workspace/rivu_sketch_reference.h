#pragma once

#include <string>
#include <string_view>

namespace trevix {

struct RivuSketch;

// A sketch's logical source reference, and the names of its rendered images that the chat
// attaches to messages (recognised again by the composer). Stateless.
class RivuSketchReference {
 public:
  // Code of an identity that breaks the pattern ^[A-Za-z0-9][A-Za-z0-9_-]*$.
  static constexpr std::string_view kInvalidIdentity = "invalid_argument";

  static bool isValidIdentity(std::string_view id);
  // "trevix-code-managed://projects/<projectId>/sketches/<sketchId>.json". Throws Error
  // kInvalidIdentity "Invalid sketch identity. (<name>: <value>)" for the first id (project, then
  // sketch) that breaks the pattern.
  static std::string logicalSourceReference(std::string_view projectId, std::string_view sketchId);
  // "trevix-design-reference.<project>.<sketch>.png", each id as unpadded base64url of its UTF-8.
  static std::string attachmentName(const RivuSketch& sketch);
  static bool isAttachmentName(std::string_view fileName);
};

}  // namespace trevix
