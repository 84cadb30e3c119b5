#pragma once

// The native service of "quessan/host_keychain": binds the keyring's host proof channel on the
// main engine. Without a keyring (no store) every call fails as the service being unavailable.
//
// Lifetime: one per process, owned by the program's composition; it holds the store and the hub
// it registered on until shutdown. GUI thread only.

#include "app/native_services.h"

#include <filesystem>
#include <memory>

namespace trevix {

class HostSecretStore;

class HostKeychainService final : public NativeChannelService {
 public:
  // `lockFile` serialises the resolutions of every process of this user.
  HostKeychainService(std::shared_ptr<HostSecretStore> store, std::filesystem::path lockFile);

  void registerOn(const std::shared_ptr<ChannelHub>& channels) override;
  void shutdown() override;

 private:
  std::shared_ptr<HostSecretStore> m_store;
  std::filesystem::path m_lockFile;
  std::shared_ptr<ChannelHub> m_channels;
};

}  // namespace trevix
