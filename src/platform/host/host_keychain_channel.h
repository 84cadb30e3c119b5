#pragma once

// The native side of the "quessan/host_keychain" method channel, served in process: it keeps the
// host proof in the user's keyring so that the first proof ever stored is the one every caller
// receives. Registered on a ChannelHub; answers on the hub's loop. It holds the secret store
// weakly: once the store is gone (or there is none) every call fails with
// "host_keychain_unavailable".
//
// The desktop keyring replaces an item where the resolution needs "add if absent", so read, add
// and read-back run as one: concurrent calls of this process join one resolution, and with a
// lock file, resolutions of other processes (another launch) wait for it under an exclusive
// flock. The lock file is made owner-only; it holds nothing.
//
// Lifetime: the handler owns its resolution state; a resolution in flight keeps the store until
// it answers.

#include <filesystem>
#include <memory>
#include <string>

namespace trevix {

class ChannelHub;
class HostSecretStore;

class HostKeychainChannel {
 public:
  static constexpr const char* kChannel = "quessan/host_keychain";
  static constexpr const char* kResolveHostProof = "resolveHostProof";
  // The lock file's name in the application's support folder.
  static constexpr const char* kLockFileName = "host-keychain.lock";

  // Sets the channel's method handler on `hub`, replacing any earlier one. Without `lockFile`,
  // only the calls of this registration are serialised.
  static void registerOn(ChannelHub& hub, std::weak_ptr<HostSecretStore> store,
                         std::filesystem::path lockFile = {});
};

}  // namespace trevix
