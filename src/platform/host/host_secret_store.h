#pragma once

// The user's keyring as the host identity needs it: items of one service, read by account and
// added only when absent (the first value ever stored wins). Implementations: the desktop
// keyring, and an in-memory store for tests. A secret is never logged or put on a command line.

#include <qcoro/qcorotask.h>

#include <string>

namespace trevix {

// The keyring service of the install identity and the host proof items, shared with the native
// program.
inline constexpr const char* kHostInstallKeychainService = "app.trevix.rivu.host-install";
inline constexpr const char* kInstallIdentityAccount = "host-installation";
inline constexpr const char* kHostProofAccount = "host-proof-v1";
// The code of a host identity failure because no keyring runs on this machine: the one the user
// mends by installing or starting a keyring, so the window names it.
inline constexpr const char* kHostKeyringMissingCode = "host_keyring_missing";

struct SecretRead {
  enum class Kind { Found, Missing, Failed };
  Kind kind = Kind::Missing;
  std::string value;  // the stored bytes, when found
  std::string error;  // a sentence, when failed
  int status = 0;     // the keyring's status number, when failed
  bool keyringMissing = false;  // failed because no keyring runs here
};

struct SecretAdd {
  enum class Kind { Stored, Duplicate, Failed };
  Kind kind = Kind::Stored;
  std::string error;
  int status = 0;
  bool keyringMissing = false;
};

class HostSecretStore {
 public:
  virtual ~HostSecretStore() = default;

  virtual QCoro::Task<SecretRead> read(std::string account) = 0;
  // Never replaces an existing item: that is a Duplicate.
  virtual QCoro::Task<SecretAdd> add(std::string account, std::string value) = 0;
};

}  // namespace trevix
