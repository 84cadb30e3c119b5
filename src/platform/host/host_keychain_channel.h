#pragma once

// The native side of the "quessan/host_keychain" method channel, served in process: it keeps the
// host proof in the user's keyring so that the first proof ever stored is the one every caller
// receives. Registered on a ChannelHub; answers on the hub's loop. It holds the secret store
// weakly: once the store is gone every call fails with "host_keychain_unavailable".

#include <memory>
#include <string>

namespace trevix {

class ChannelHub;
class HostSecretStore;

class HostKeychainChannel {
 public:
  static constexpr const char* kChannel = "quessan/host_keychain";
  static constexpr const char* kResolveHostProof = "resolveHostProof";

  // Sets the channel's method handler on `hub`, replacing any earlier one.
  static void registerOn(ChannelHub& hub, std::weak_ptr<HostSecretStore> store);
};

}  // namespace trevix
