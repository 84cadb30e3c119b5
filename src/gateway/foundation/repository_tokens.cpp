/*
 * Mints a repository token by checking the request's ids, sending one contract call to the backend
 * and turning its answer into the gateway's own token type. The call and the failure path both
 * come from the base family and share one operation label, so errors from either can be traced to
 * this command.
 */
#include "gateway/foundation/repository_tokens.h"

#include "backend/contract/repository_token_callables.h"
#include "gateway/core/rivu_foundation_paths.h"

#include <utility>

namespace trevix {

RivuFoundationRepositoryTokens::RivuFoundationRepositoryTokens(
    std::shared_ptr<Backend> backend, Clock& clock, std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)) {}

QCoro::Task<RivuGitHubInstallationToken>
RivuFoundationRepositoryTokens::mintGitHubInstallationToken(
    RivuGitHubInstallationTokenRequest request) {
  using Mint = contract::MintGitHubInstallationToken;
  // Braced initializers run in written order, so with several bad ids the organization's is the
  // first to be checked and the session's the last.
  Mint::Request payload{
      .organizationId = RivuFoundationPaths::identifier(request.organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(request.projectId, "projectId"),
      .repositoryId = RivuFoundationPaths::identifier(request.repositoryId, "repositoryId"),
      .launch = {.hostId = RivuFoundationPaths::identifier(request.hostId, "hostId"),
                 .sessionId = RivuFoundationPaths::identifier(request.hostSessionId, "hostSessionId"),
                 .hostProof = std::move(request.hostProof)}};
  QCoro::Task<Mint::Answer> calling = callContract<Mint>(std::move(payload), kMintOperation);
  Mint::Answer answer = co_await std::move(calling);
  // Checked before the strings are moved out below. One gap refuses the whole answer: a repository
  // id and token with an empty expiry still fail.
  if (answer.repositoryId.empty() || answer.token.empty() || answer.expiresAtIso8601.empty()) {
    fail("data-loss", kMintOperation, "GitHub returned an incomplete installation token.");
  }
  co_return RivuGitHubInstallationToken{.repositoryId = std::move(answer.repositoryId),
                                        .token = std::move(answer.token),
                                        .expiresAtIso8601 = std::move(answer.expiresAtIso8601)};
}

}  // namespace trevix
