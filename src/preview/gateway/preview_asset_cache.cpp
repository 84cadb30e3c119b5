/*
 * Wraps upstream entity tags reversibly, so that a tag a browser sends back is unwrapped with no
 * table of past answers.
 */
#include "preview/gateway/preview_asset_cache.h"

#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"

namespace trevix {

namespace {
constexpr std::string_view kPublicTagStart = "W/\"trevix-";
}

std::string PreviewAssetCache::publicEtag(std::string_view upstreamTag) {
  return std::string(kPublicTagStart) + base64UrlEncode(upstreamTag, Base64Padding::Padded) + "\"";
}

std::optional<std::string> PreviewAssetCache::upstreamEtag(std::string_view tag) {
  // A bodyEtag tag also passes this test, but what follows the prefix is 5 + 64 = 69 characters, a
  // length padded base64 cannot have.
  if (!tag.starts_with(kPublicTagStart)) return std::nullopt;
  const std::string_view rest = tag.substr(kPublicTagStart.size());
  const std::size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  try {
    std::string decoded = base64UrlDecode(rest.substr(0, quote), Base64Padding::Padded);
    // The tag comes from a request header, so its decoded bytes are checked like outside input: a
    // header value cannot hold a line break.
    if (!text::isValidUtf8(decoded) || decoded.find_first_of("\r\n") != std::string::npos) {
      return std::nullopt;
    }
    return decoded;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string PreviewAssetCache::bodyEtag(std::string_view body) {
  return "W/\"trevix-body-" + sha256Hex(body) + "\"";
}

}  // namespace trevix
