/*
 * Decides from the text alone which conversation ids stand for a project's gallery and which for
 * one sketch. canonicalId reduces the spellings of a sketch id to one, aliases spreads that one
 * out again into the accepted spellings, and matches searches them. galleryId builds the long form
 * that isGallery recognizes.
 */
#include "gateway/core/rivu_sketch_conversation_identity.h"

#include "base/crypto.h"
#include "base/text.h"

#include <algorithm>

namespace trevix {

namespace {

constexpr std::string_view kPrefix = "sketch-";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool RivuSketchConversationIdentity::isGallery(std::string_view conversationId) {
  if (conversationId == "sketches") return true;
  // The count of three rules out "sketches::gallery", where prefix and suffix would share the same
  // "::", and project ids that contain "::" themselves.
  const std::vector<std::string> parts = text::split(conversationId, "::");
  return parts.size() == 3 && startsWith(conversationId, "sketches::") &&
         conversationId.ends_with("::gallery");
}

std::string RivuSketchConversationIdentity::galleryId(std::string_view projectId) {
  return "sketches::" + std::string(projectId) + "::gallery";
}

std::string RivuSketchConversationIdentity::canonicalId(std::string_view sketchId) {
  const std::string trimmed = text::trim(sketchId);
  std::string_view rest = trimmed;
  // The size test keeps a lone "sketch-" from being stripped to nothing. "sketch-sketch-a" shrinks
  // to "a" and comes back as "sketch-a".
  while (startsWith(rest, kPrefix) && rest.size() > kPrefix.size()) {
    rest.remove_prefix(kPrefix.size());
  }
  if (rest.empty()) return trimmed;
  return std::string(kPrefix) + std::string(rest);
}

std::vector<std::string> RivuSketchConversationIdentity::aliases(std::string_view sketchId) {
  const std::string trimmed = text::trim(sketchId);
  const std::string canonical = canonicalId(trimmed);
  const std::string bare =
      startsWith(canonical, kPrefix) ? canonical.substr(kPrefix.size()) : canonical;
  std::vector<std::string> collected;
  const auto collect = [&](std::string alias) {
    if (alias.empty() || std::ranges::find(collected, alias) != collected.end()) return;
    collected.push_back(std::move(alias));
  };
  // For "a" this collects "sketch-a", "sketch-sketch-a" and "a", and drops the repeated trimmed
  // id. A blank id collects nothing, so matches is false for it.
  collect(canonical);
  if (!canonical.empty()) collect(std::string(kPrefix) + canonical);
  collect(bare);
  collect(trimmed);
  return collected;
}

bool RivuSketchConversationIdentity::matches(std::string_view conversationId,
                                             std::string_view sketchId) {
  const std::string trimmed = text::trim(conversationId);
  const std::vector<std::string> parts = text::split(trimmed, "::");
  // "sketch::p1::a" is looked up as "a"; the middle part plays no role in the comparison.
  const std::string& candidate = parts.size() == 3 && parts[0] == "sketch" ? parts[2] : trimmed;
  const std::vector<std::string> known = aliases(sketchId);
  return std::ranges::find(known, candidate) != known.end();
}

// The result already has a single leading "sketch-", so canonicalId leaves it unchanged.
std::string RivuSketchConversationIdentity::reservedSketchId(std::string_view text) {
  return "sketch-concept-" + sha256Hex(text);
}

}  // namespace trevix
