#pragma once

// Seals the validation checks that this Mac cached, so that a record is reused only when this
// host wrote it: a worker runs as the same user with full access and is told where the cache
// lies, yet cannot read the host key kept in the keyring (and in memory once loaded). The MAC
// lies beside the record ("<record>.mac"), so the record itself keeps its documented format.
//
// Lifetime: one per engine, held by std::shared_ptr; the caller keeps it alive until its tasks
// finish, and the secret store must outlive it. Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class HostSecretStore;

class FoundationCheckRecordAuthenticator {
 public:
  // The keyring account of the host key (under the host install service).
  static constexpr const char* kKeyAccount = "validation-check-records-v1";

  explicit FoundationCheckRecordAuthenticator(std::shared_ptr<HostSecretStore> store);

  // The hexadecimal MAC of `bytes` as the record named `scope` (its place in the cache), so a
  // sealed record moved to another name no longer verifies.
  QCoro::Task<std::string> seal(std::string scope, std::string bytes);
  QCoro::Task<bool> verify(std::string scope, std::string bytes, std::string mac);

 private:
  // Read from the keyring, else made and stored there; a keyring that fails leaves a key of this
  // launch only, whose records the next launch checks again.
  QCoro::Task<std::string> key();

  std::shared_ptr<HostSecretStore> m_store;
  std::optional<std::string> m_key;
};

}  // namespace trevix
