#pragma once

// The durable install identity and host proof of this Mac. Every operation is asynchronous and
// keeps no state between calls; the keyring is shared with other launches, so the first value
// ever stored is the one every later launch uses. Failures are RivuPlatformFoundationException.

#include "base/channels/method_channel.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

class HostSecretStore;

class RivuHostInstallIdentityStore {
 public:
  virtual ~RivuHostInstallIdentityStore() = default;

  // The stored install identity (trimmed, lower case), storing `candidate` first when none.
  virtual QCoro::Task<std::string> resolve(std::string candidate) = 0;
  // The stored host proof, the native side storing `candidate` first when none.
  virtual QCoro::Task<std::string> resolveProof(std::string candidate) = 0;
};

// The host proof through the native program's "quessan/host_keychain" channel; shared by every
// store. Returns the validated, trimmed proof.
QCoro::Task<std::string> resolveHostProofThroughChannel(MethodChannel channel,
                                                        std::string candidate);

// The store on a desktop keyring (Linux): the install identity in the secret store, the proof
// through the channel (whose in-process handler keeps it in the same keyring). The secret store
// must outlive every call.
class KeyringHostInstallIdentityStore final : public RivuHostInstallIdentityStore {
 public:
  KeyringHostInstallIdentityStore(std::shared_ptr<HostSecretStore> secrets,
                                      MethodChannel keychainChannel);

  QCoro::Task<std::string> resolve(std::string candidate) override;
  QCoro::Task<std::string> resolveProof(std::string candidate) override;

 private:
  std::shared_ptr<HostSecretStore> m_secrets;
  MethodChannel m_channel;
};

}  // namespace trevix
