#pragma once

// The backend's own client of the code host's REST API (GitHub's, or a server that speaks it):
// as the code host's app it mints repository-scoped installation tokens, and with such a token
// it reads a repository and a pull request, marks a draft ready and merges it. Addresses are
// https, or http on a loopback host; each wait is bounded through the Clock; answers are capped.
// Nothing it logs or throws holds the app's key, a token or a request body.
//
// Lifetime: runs on the event loop that made it. Owned through std::shared_ptr by the callable
// handlers that use it; a call keeps the client alive until it ends. The clock must outlive it.

#include "base/time.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;

// Where the code host is and the app this backend acts as. Read from the server's configuration;
// there is no built-in value.
struct CodeHostSettings {
  std::string apiAddress;     // the REST API's root, such as "https://api.github.com"
  std::string appId;          // the app's numeric id
  std::string privateKeyPem;  // the app's RSA key; a secret

  static constexpr const char* kApiAddressVariable = "TREVIX_RIVU_CODE_HOST_API_URL";
  static constexpr const char* kAppIdVariable = "TREVIX_RIVU_CODE_HOST_APP_ID";
  static constexpr const char* kPrivateKeyFileVariable = "TREVIX_RIVU_CODE_HOST_PRIVATE_KEY_FILE";

  using EnvironmentReader = std::function<std::optional<std::string>(const char*)>;
  // None when none of the three variables is set. Throws Error "invalid_configuration" when only
  // some are, or the key file cannot be read.
  static std::optional<CodeHostSettings> fromEnvironment(const EnvironmentReader& read);
  static std::optional<CodeHostSettings> fromEnvironment();
};

struct CodeHostInstallationToken {
  std::string token;  // a secret
  std::string expiresAtIso8601;
  Value permissions = Value::object();
  std::string repositorySelection;
};

// A pull request to merge exactly at the validated head.
struct CodeHostMergeRequest {
  std::string installationId;
  std::string repositoryId;  // the code host's numeric repository id
  std::int64_t pullRequestNumber = 0;
  std::string headSha;
  std::string baseBranch;
  std::string commitTitle;
};

struct CodeHostMergeResult {
  std::string mergeCommitSha;
  std::string mergeMethod;  // "squash"
  // The code host had merged it already (an earlier call that could not record it).
  bool alreadyMerged = false;
};

class CodeHostClient {
 public:
  static constexpr Duration kOpenTimeout = std::chrono::seconds(30);
  static constexpr Duration kResponseTimeout = std::chrono::seconds(30);
  static constexpr Duration kChunkTimeout = std::chrono::seconds(30);
  static constexpr std::size_t kMaxResponseBytes = 1'048'576;
  static constexpr const char* kMergeMethod = "squash";

  // Throws Error "invalid_configuration" for an address that is neither https nor http on a
  // loopback host, an app id that is not a number, or a key that is not an RSA private key.
  CodeHostClient(Clock& clock, CodeHostSettings settings);
  ~CodeHostClient();
  CodeHostClient(const CodeHostClient&) = delete;
  CodeHostClient& operator=(const CodeHostClient&) = delete;

  // "Create an installation access token for an app", limited to the one repository. Throws
  // CallableError: "failed-precondition" when the code host refuses, "unavailable" when it
  // cannot be reached or answers out of turn.
  QCoro::Task<CodeHostInstallationToken> createInstallationAccessToken(std::string installationId,
                                                                       std::string repositoryId);

  // Reads the repository and the pull request ("Get a pull request"); a draft is marked ready
  // for review; then "Merge a pull request" squashes it, only at `headSha`. A pull request that
  // is merged already at that head is reported as such, without a second merge. Throws
  // CallableError "failed-precondition" when the code host refuses (not mergeable, conflicting,
  // moved on, closed) and "unavailable" as above.
  QCoro::Task<CodeHostMergeResult> mergePullRequest(CodeHostMergeRequest request);

 private:
  struct Impl;
  std::shared_ptr<Impl> m;
};

}  // namespace trevix
