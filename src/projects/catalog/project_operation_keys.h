#pragma once

// Idempotency keys of project operations. A creation or a link is one operation for as long as
// its identity (what it would create) stays the same: its retries send the key reserved for that
// identity until one returns a result; anything else that changes is another operation.

#include "base/time.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class Clock;

struct ProjectOperationKeys {
  static constexpr std::string_view kKeyPrefix = "local-repository-";

  // The trimmed organization id, repository storage key, project root path and name, and the
  // trimmed ticket prefix in upper case, joined with NUL.
  static std::string creationIdentity(std::string_view organizationId, std::string_view name,
                                      std::string_view projectRootPath,
                                      std::string_view repositoryStorageKey,
                                      std::string_view ticketPrefix);
  // The trimmed organization id, project id, repository storage key and project root path, and
  // the topology's name, joined with NUL.
  static std::string linkIdentity(std::string_view organizationId, std::string_view projectId,
                                  std::string_view repositoryStorageKey,
                                  std::string_view projectRootPath, std::string_view topology);
  // "local-repository-" and the time in microseconds since the epoch.
  static std::string newKey(Instant now);

  // The key reserved for `identity`, reserving a new one when there is none.
  std::string reserve(const std::string& identity, const Clock& clock);
  // Forgets the identity's key, only when it is still `key`.
  void release(const std::string& identity, const std::string& key);
  std::optional<std::string> reserved(const std::string& identity) const;

 private:
  std::map<std::string, std::string> m_keys;
  std::optional<std::int64_t> m_lastIssued;
};

}  // namespace trevix
