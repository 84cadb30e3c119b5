#include "backend/embedded/server/functions/code_host_delivery.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/server/code_host/code_host_client.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/server_context.h"
#include "base/value.h"

namespace trevix::code_host {

namespace {

std::string textOf(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

CodeHostClient& requireCodeHost(const std::shared_ptr<CodeHostClient>& codeHost,
                                std::string_view what) {
  if (!codeHost) {
    throw CallableError(
        "failed-precondition",
        "No code host is configured for this backend, so it cannot " + std::string(what) + ".");
  }
  return *codeHost;
}

ConnectedRepository connectedRepository(ServerContext& context, const std::string& organizationId,
                                        const std::string& projectId) {
  const auto project = context.get(foundation::projectPath(organizationId, projectId));
  const std::string repositoryId = project ? textOf(toValue(*project), "repositoryId") : "";
  const auto repository =
      repositoryId.empty() ? std::nullopt
                           : context.get(foundation::repositoryPath(organizationId, repositoryId));
  if (!repository) {
    throw CallableError("failed-precondition", "The project has no repository.");
  }
  const Value stored = toValue(*repository);
  ConnectedRepository connected{.repositoryId = repositoryId,
                                .providerRepositoryId = textOf(stored, "providerRepositoryId"),
                                .installationId = textOf(stored, "providerInstallationId"),
                                .defaultBranch = textOf(stored, "defaultBranch")};
  if (connected.providerRepositoryId.empty() || connected.installationId.empty()) {
    throw CallableError("failed-precondition",
                        "The project's repository is not connected to the code host.");
  }
  return connected;
}

}  // namespace trevix::code_host
