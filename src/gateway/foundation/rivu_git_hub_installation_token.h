#pragma once

#include "base/time.h"
#include "base/value.h"

#include <string>

namespace trevix {

// A short-lived code-host installation token for one repository, as the backend minted it. The
// token is the credential itself: it is never printed, logged or put into an error text.
// What a host launch asks a token for: its identity and the repository of one project.
struct RivuGitHubInstallationTokenRequest {
  std::string hostId{};
  std::string hostProof{};
  std::string hostSessionId{};
  std::string organizationId{};
  std::string projectId{};
  std::string repositoryId{};
};

struct RivuGitHubInstallationToken {
  std::string repositoryId{};
  std::string token{};
  std::string expiresAtIso8601{};  // as the backend wrote it

  // Keeps the repository id, token and expiry ("" when absent). Every string field of the answer
  // must be a string or absent and "permissions" a map or absent, else RecordDecodeError.
  static RivuGitHubInstallationToken fromMap(const Value& map);

  // Expired when the expiry does not parse, or is not after `time` (expired at exactly it).
  bool isExpiredAt(Instant time) const;
  // Throws a state error "The GitHub installation credential already expired." when expired at
  // `time`; callers check each freshly minted token before its one use.
  void requireUnexpiredAt(Instant time) const;
};

}  // namespace trevix
