#pragma once

// The macOS form of the identity store: the install identity through /usr/bin/security in the
// login keychain, the proof through the native program's channel. The runner must outlive every
// call.

#include "platform/host/rivu_host_install_identity_store.h"

#include <string>

namespace trevix {

class RivuPlatformCommandRunner;

class RivuMacOsKeychainHostInstallIdentityStore final : public RivuHostInstallIdentityStore {
 public:
  RivuMacOsKeychainHostInstallIdentityStore(RivuPlatformCommandRunner& runner,
                                            MethodChannel keychainChannel,
                                            std::string securityPath = "/usr/bin/security");

  QCoro::Task<std::string> resolve(std::string candidate) override;
  QCoro::Task<std::string> resolveProof(std::string candidate) override;

 private:
  RivuPlatformCommandRunner& m_runner;
  MethodChannel m_channel;
  std::string m_securityPath;
};

}  // namespace trevix
