/*
 * Turns the build's macros into a table of quick-tunnel artifacts and decides which of them may be
 * used. fromBuild fills the entries for both architectures without judging them; verifiedArtifact
 * is the gate and hands out an entry only if it has an asset name and two well-formed digests.
 * Callers should therefore go through verifiedArtifact rather than read the table. The check
 * concerns the form of the digests, not the content of a file.
 */
#include "preview/live/quick_tunnel_release.h"

#include <algorithm>
#include <cctype>

// The build's configuration (cmake -DTREVIX_QUICK_TUNNEL_...); empty digests install nothing.
#ifndef TREVIX_QUICK_TUNNEL_DOWNLOAD_BASE
#define TREVIX_QUICK_TUNNEL_DOWNLOAD_BASE ""
#endif
#ifndef TREVIX_QUICK_TUNNEL_AMD64_ASSET
#define TREVIX_QUICK_TUNNEL_AMD64_ASSET "cloudflared-linux-amd64.tgz"
#endif
#ifndef TREVIX_QUICK_TUNNEL_AMD64_SHA256
#define TREVIX_QUICK_TUNNEL_AMD64_SHA256 ""
#endif
#ifndef TREVIX_QUICK_TUNNEL_AMD64_BINARY_SHA256
#define TREVIX_QUICK_TUNNEL_AMD64_BINARY_SHA256 ""
#endif
#ifndef TREVIX_QUICK_TUNNEL_ARM64_ASSET
#define TREVIX_QUICK_TUNNEL_ARM64_ASSET "cloudflared-linux-arm64.tgz"
#endif
#ifndef TREVIX_QUICK_TUNNEL_ARM64_SHA256
#define TREVIX_QUICK_TUNNEL_ARM64_SHA256 ""
#endif
#ifndef TREVIX_QUICK_TUNNEL_ARM64_BINARY_SHA256
#define TREVIX_QUICK_TUNNEL_ARM64_BINARY_SHA256 ""
#endif

namespace trevix {

namespace {

// Upper-case digits are refused, so a digest must be configured in lower case. The cast is needed
// because std::isdigit is undefined for negative char values.
bool isQuickTunnelDigest(const std::string& digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// Only the suffix counts: "cloudflared-linux-amd64.tgz" is an archive, while the same name without
// ".tgz" is taken as not being one.
bool isArchiveName(const std::string& name) {
  return name.ends_with(".tgz") || name.ends_with(".tar.gz");
}

}  // namespace

QuickTunnelRelease QuickTunnelRelease::fromBuild() {
  QuickTunnelRelease release;
  release.downloadBase = TREVIX_QUICK_TUNNEL_DOWNLOAD_BASE;
  const std::string amd64 = TREVIX_QUICK_TUNNEL_AMD64_ASSET;
  const std::string arm64 = TREVIX_QUICK_TUNNEL_ARM64_ASSET;
  release.artifacts["amd64"] = {.assetName = amd64,
                                .isArchive = isArchiveName(amd64),
                                .sha256 = TREVIX_QUICK_TUNNEL_AMD64_SHA256,
                                .binarySha256 = TREVIX_QUICK_TUNNEL_AMD64_BINARY_SHA256};
  release.artifacts["arm64"] = {.assetName = arm64,
                                .isArchive = isArchiveName(arm64),
                                .sha256 = TREVIX_QUICK_TUNNEL_ARM64_SHA256,
                                .binarySha256 = TREVIX_QUICK_TUNNEL_ARM64_BINARY_SHA256};
  return release;
}

// An unknown architecture gives nullopt just like a malformed entry, so the caller cannot tell the
// two apart.
std::optional<QuickTunnelArtifact> QuickTunnelRelease::verifiedArtifact(
    const std::string& architecture) const {
  const auto found = artifacts.find(architecture);
  if (found == artifacts.end() || found->second.assetName.empty()) return std::nullopt;
  if (!isQuickTunnelDigest(found->second.sha256)) return std::nullopt;
  if (!isQuickTunnelDigest(found->second.binarySha256)) return std::nullopt;
  return found->second;
}

}  // namespace trevix
