#pragma once

#include "base/error.h"
#include "base/time.h"

#include <cstdint>
#include <string>

namespace trevix {

// One open pull request that represents a pushed checkpoint branch.
struct RivuGitHubPullRequest {
  std::int64_t pullRequestNumber = 0;
  std::string pullRequestUrl;
  std::string providerRepositoryId;
  std::string headBranch;
  std::string headSha;
  std::string baseBranch;
  std::string state;  // "draft" or "open"
  Instant createdAt;

  bool isDraft() const { return state == "draft"; }
  bool operator==(const RivuGitHubPullRequest&) const = default;
};

// The pull request service's only failure: a kebab-case code and a sentence. Never carries the
// installation token.
class RivuGitHubPullRequestException : public Error {
 public:
  RivuGitHubPullRequestException(std::string rivu, std::string message);

  // "RivuGitHubPullRequestException(<code>): <message>", kept by callers as the failure text.
  std::string toString() const;
};

}  // namespace trevix
