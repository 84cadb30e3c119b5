#pragma once

// The repository token family of the foundation gateway, beside the backend's token callable: a
// short-lived code-host credential for one repository, minted for a registered host launch. See
// RivuFoundationFamily for its lifetime.

#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_git_hub_installation_token.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

class RivuFoundationRepositoryTokens : public RivuFoundationFamily {
 public:
  static constexpr const char* kMintOperation = "mint-github-installation-token";

  RivuFoundationRepositoryTokens(std::shared_ptr<Backend> backend, Clock& clock,
                                 std::shared_ptr<RivuReadTelemetry> telemetry);

  // The ids pass the identifier rule before anything is sent; the proof goes as given. An answer
  // without repository id, token or expiry is "data-loss". Whether the token is still fresh
  // enough is the caller's decision (RivuGitHubInstallationToken::requireUnexpiredAt).
  QCoro::Task<RivuGitHubInstallationToken> mintGitHubInstallationToken(
      RivuGitHubInstallationTokenRequest request);
};

}  // namespace trevix
