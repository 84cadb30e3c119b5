#pragma once

// The pinned release of the quick-tunnel tool that the relay connector installs: its version,
// where its artifacts are downloaded from, and for each architecture the asset and the digests
// of the asset and of the executable inside it. The build's configuration supplies them for this
// platform's artifacts; a build without digests for an architecture installs nothing there.

#include <map>
#include <optional>
#include <string>

namespace trevix {

struct QuickTunnelArtifact {
  std::string assetName;
  bool isArchive = true;
  std::string sha256;        // of the downloaded asset: 64 lower-case hexadecimal digits
  std::string binarySha256;  // of the unpacked executable
};

struct QuickTunnelRelease {
  static constexpr const char* kVersion = "2026.7.2";

  std::string version = kVersion;
  // The release's download folder: the asset is "<downloadBase>/<assetName>".
  std::string downloadBase;
  // By architecture ("amd64", "arm64").
  std::map<std::string, QuickTunnelArtifact> artifacts;

  // What this build was configured with.
  static QuickTunnelRelease fromBuild();

  // The artifact of `architecture` when both of its digests are well-formed.
  std::optional<QuickTunnelArtifact> verifiedArtifact(const std::string& architecture) const;
};

}  // namespace trevix
