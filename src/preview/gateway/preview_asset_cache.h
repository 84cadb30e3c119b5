#pragma once

// The weak entity tags the preview gateway hands out for static assets, so that browsers keep
// them and revalidate cheaply: an upstream tag travels inside the gateway's tag, and an asset
// without one gets a tag of its body's digest.

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class PreviewAssetCache {
 public:
  PreviewAssetCache() = delete;

  // W/"trevix-<base64url, padded, of the upstream tag>"
  static std::string publicEtag(std::string_view upstreamTag);
  // The upstream tag inside a tag of publicEtag's form; nothing for any other form, a decoding
  // failure, or a tag holding a line break.
  static std::optional<std::string> upstreamEtag(std::string_view tag);
  // W/"trevix-body-<lower-case SHA-256 hex of the body>"
  static std::string bodyEtag(std::string_view body);
};

}  // namespace trevix
