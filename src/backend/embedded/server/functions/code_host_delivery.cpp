/*
 * Resolves what a callable needs before it can reach the code host: the configured client, and the
 * ids that name a project's repository there. A missing client, repository or id ends in a
 * "failed-precondition" error, not in an empty answer.
 */
#include "backend/embedded/server/functions/code_host_delivery.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/server/code_host/code_host_client.h"
#include "backend/contract/failure_codes.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/server_context.h"
#include "base/value.h"

namespace trevix::code_host {

// `what` completes the sentence after "cannot", so pass a verb phrase such as "merge pull
// requests". The reference lasts only while a shared_ptr still owns the client.
CodeHostClient& requireCodeHost(const std::shared_ptr<CodeHostClient>& codeHost,
                                std::string_view what) {
  if (!codeHost) {
    throw CallableError(
        std::string(backend_code::kFailedPrecondition),
        "No code host is configured for this backend, so it cannot " + std::string(what) + ".");
  }
  return *codeHost;
}

ConnectedRepository connectedRepository(ServerContext& context, const std::string& organizationId,
                                        const std::string& projectId) {
  const auto project = context.get(foundation::projectPath(organizationId, projectId));
  const std::string repositoryId = project ? storedText(toValue(*project), "repositoryId") : "";
  // An empty id skips the lookup, so a missing project, an empty repositoryId and an id whose
  // document is gone all end in the same error.
  const auto repository =
      repositoryId.empty() ? std::nullopt
                           : context.get(foundation::repositoryPath(organizationId, repositoryId));
  if (!repository) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The project has no repository.");
  }
  const Value stored = toValue(*repository);
  ConnectedRepository connected{.repositoryId = repositoryId,
                                .providerRepositoryId = storedText(stored, "providerRepositoryId"),
                                .installationId = storedText(stored, "providerInstallationId"),
                                .defaultBranch = storedText(stored, "defaultBranch")};
  // Both ids are required, while defaultBranch may stay empty; a caller that uses it has to handle
  // that.
  if (connected.providerRepositoryId.empty() || connected.installationId.empty()) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The project's repository is not connected to the code host.");
  }
  return connected;
}

}  // namespace trevix::code_host
