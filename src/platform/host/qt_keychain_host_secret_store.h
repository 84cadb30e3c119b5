#pragma once

// The user's desktop keyring (the Secret Service on Linux) through QtKeychain. Never falls back
// to storing a secret in the clear: without a reachable keyring every call fails with a clear
// error, and a keyring that does not answer fails the call at the time-out. Runs on the loop of
// the thread that created it; the clock must outlive every call. Built only when QtKeychain is
// available (TREVIX_HAVE_QTKEYCHAIN).

#include "base/time.h"
#include "platform/host/host_secret_store.h"

#include <string>

namespace trevix {

class Clock;

class QtKeychainHostSecretStore final : public HostSecretStore {
 public:
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(10);

  explicit QtKeychainHostSecretStore(Clock& clock,
                                     std::string service = kHostInstallKeychainService,
                                     Duration timeout = kDefaultTimeout);

  QCoro::Task<SecretRead> read(std::string account) override;
  // Reads first: an existing item is a Duplicate and is never overwritten.
  QCoro::Task<SecretAdd> add(std::string account, std::string value) override;

 private:
  Clock& m_clock;
  std::string m_service;
  Duration m_timeout;
};

}  // namespace trevix
