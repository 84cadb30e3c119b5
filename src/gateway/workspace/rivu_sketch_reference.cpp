/*
 * Turns a sketch's project and sketch ids into a logical source path and an image file name, and
 * recognises such file names again. Both directions rest on isValidIdentity: the path throws for
 * an id that fails it, while recognition decodes the two ids of a name and answers false.
 */
#include "gateway/workspace/rivu_sketch_reference.h"

#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "models/rivu_sketch.h"

#include <vector>

namespace trevix {

namespace {

constexpr std::string_view kImagePrefix = "trevix-design-reference";

void requireIdentity(std::string_view name, std::string_view value) {
  if (RivuSketchReference::isValidIdentity(value)) return;
  throw Error(std::string(RivuSketchReference::kInvalidIdentity),
              "Invalid sketch identity. (" + std::string(name) + ": " + std::string(value) + ")");
}

std::string encodedId(std::string_view id) {
  return base64UrlEncode(id, Base64Padding::Unpadded);
}

// Throws on text that is no padded-out base64url or no UTF-8.
std::string decodedId(std::string_view part) {
  // Restores the padding that encodedId leaves out: "p1" is stored as "cDE" and becomes "cDE="
  // before decoding.
  std::string padded(part);
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::string decoded = base64Decode(padded, Base64Alphabet::Url, Base64Padding::Padded);
  if (!text::isValidUtf8(decoded)) throw Error("format_error", "The id is no UTF-8 text.");
  return decoded;
}

}  // namespace

bool RivuSketchReference::isValidIdentity(std::string_view id) {
  const auto alphanumeric = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || !alphanumeric(id.front())) return false;
  for (const char c : id) {
    if (!alphanumeric(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string RivuSketchReference::logicalSourceReference(std::string_view projectId,
                                                        std::string_view sketchId) {
  requireIdentity("projectId", projectId);
  requireIdentity("sketchId", sketchId);
  return "trevix-code-managed://projects/" + std::string(projectId) + "/sketches/" +
         std::string(sketchId) + ".json";
}

std::string RivuSketchReference::attachmentName(const RivuSketch& sketch) {
  return std::string(kImagePrefix) + "." + encodedId(sketch.projectId) + "." +
         encodedId(sketch.id) + ".png";
}

bool RivuSketchReference::isAttachmentName(std::string_view fileName) {
  const std::vector<std::string> parts = text::split(fileName, '.');
  // Base64url text contains no dot, so a name built by attachmentName splits into exactly four
  // parts. The prefix must match exactly, but the extension may be in upper case, as in ".PNG".
  if (parts.size() != 4 || parts[0] != kImagePrefix || text::toLower(parts[3]) != "png") {
    return false;
  }
  // The checks report a bad id by throwing, which here just means that the name belongs to some
  // other file.
  try {
    requireIdentity("projectId", decodedId(parts[1]));
    requireIdentity("sketchId", decodedId(parts[2]));
  } catch (const Error&) {
    return false;
  }
  return true;
}

}  // namespace trevix
