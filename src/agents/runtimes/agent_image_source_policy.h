#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// Which image sources a turn may hand to a provider: prepared files inside the trusted folders
// (the conversation attachment store), "https" addresses on the storage download host, and
// inline "data:image/" addresses. Never an arbitrary local path, a plain-http address or a
// private-network address: a turn's images come from messages that other people wrote.
struct AgentImageSourcePolicy {
  std::vector<std::filesystem::path> trustedFolders;
  // The storage download host; empty admits no download at all.
  std::string downloadHost;

  // The default store: "<cache root>/conversation-attachments" (TREVIX_RIVU_CACHE_DIRECTORY when
  // absolute), and the download host from TREVIX_RIVU_STORAGE_DOWNLOAD_HOST.
  static AgentImageSourcePolicy fromEnvironment();

  // The file's resolved path; throws AgentStateError "Image attachment is not a prepared file."
  // for a path outside the trusted folders (links resolved) or not a regular file.
  std::filesystem::path checkLocalFile(std::string_view path) const;
  // Throws AgentStateError "Image attachment address is not trusted." unless the address is
  // https on the download host, without user information, and not a private-network address.
  void checkAddress(std::string_view address) const;

  static bool isPrivateNetworkHost(std::string_view host);
};

}  // namespace trevix
