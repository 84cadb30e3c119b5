#pragma once

// What the callables that reach the code host share: the configured code host, and a project's
// repository as the code host knows it (its numeric id and the app installation that serves it),
// both read from the backend's own documents, never from what a caller claims.

#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class CodeHostClient;
class ServerContext;

namespace code_host {

// The configured code host; "failed-precondition" saying that `what` needs one when there is none.
CodeHostClient& requireCodeHost(const std::shared_ptr<CodeHostClient>& codeHost,
                                std::string_view what);

struct ConnectedRepository {
  std::string repositoryId;          // the backend's repository document id
  std::string providerRepositoryId;  // the code host's
  std::string installationId;        // the code host app's installation for it
  std::string defaultBranch;         // "" when the document names none
};

// The project's repository; "failed-precondition" when the project has none, or it is not
// connected to the code host.
ConnectedRepository connectedRepository(ServerContext& context, const std::string& organizationId,
                                        const std::string& projectId);

}  // namespace code_host
}  // namespace trevix
