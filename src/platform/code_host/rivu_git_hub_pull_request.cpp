/*
 * Passes the failure code and sentence on to the Error base and joins them again into a single
 * line of text when a caller asks for it.
 */
#include "platform/code_host/rivu_git_hub_pull_request.h"

#include <utility>

namespace trevix {

RivuGitHubPullRequestException::RivuGitHubPullRequestException(std::string rivu,
                                                               std::string message)
    : Error(std::move(rivu), std::move(message)) {}

std::string RivuGitHubPullRequestException::toString() const {
  return "RivuGitHubPullRequestException(" + code() + "): " + message();
}

}  // namespace trevix
