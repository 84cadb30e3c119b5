#pragma once

// Makes sure a pushed checkpoint branch is represented by exactly one open pull request against
// the default branch, creating a draft when there is none. Talks to the code host's REST API with
// a repository-scoped installation token; keeps nothing between calls but its HTTP client.
//
// Lifetime: runs on the application's event loop; the caller awaits each request to the end and
// keeps the service and its clock alive until then.

#include "base/time.h"
#include "platform/code_host/rivu_git_hub_pull_request.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class Clock;

class RivuGitHubPullRequestService {
 public:
  struct Settings {
    // The token travels as a bearer header, so only https addresses are accepted, except on a
    // loopback host (tests and local stand-ins).
    std::string apiBaseAddress = "https://api.github.com";
    std::string webOrigin = "https://github.com";
  };

  static constexpr Duration kConnectionTimeout = std::chrono::seconds(30);
  static constexpr Duration kResponseTimeout = std::chrono::seconds(30);
  static constexpr Duration kChunkTimeout = std::chrono::seconds(30);
  static constexpr std::size_t kMaxResponseBytes = 1'048'576;

  // Throws Error "invalid_configuration" for an address that is not an absolute https address.
  explicit RivuGitHubPullRequestService(Clock& clock);
  RivuGitHubPullRequestService(Clock& clock, Settings settings);
  ~RivuGitHubPullRequestService();
  RivuGitHubPullRequestService(const RivuGitHubPullRequestService&) = delete;
  RivuGitHubPullRequestService& operator=(const RivuGitHubPullRequestService&) = delete;

  // The pushed branch to represent and the draft to open for it when none is.
  struct DraftRequest {
    std::string token;  // the repository-scoped installation token; a secret
    std::string providerRepositoryId;
    std::string baseBranch;
    std::string headBranch;
    std::string headSha;
    std::string title;
    std::string body;
  };

  // Throws RivuGitHubPullRequestException for every failure.
  QCoro::Task<RivuGitHubPullRequest> findOrCreateDraft(DraftRequest request);

  // Aborts the requests in flight (their calls fail with "request-failed"); the service is not
  // used afterwards.
  void close();

  // Input checks; each returns the value that later steps use.
  static std::string requiredRepositoryId(std::string_view value);
  static std::string requiredToken(std::string_view value);
  static std::string requiredBranch(std::string_view value, std::string_view label);
  static std::string requiredRevision(std::string_view value, std::string_view label);
  static std::string requiredText(std::string_view value, std::string_view label,
                                  std::size_t maximumLength);

 private:
  struct Impl;
  std::shared_ptr<Impl> m;
};

}  // namespace trevix
