#pragma once

// The callable that mints a short-lived code-host token for one repository of a project, asked
// by a registered launch of a host. The token is a credential: neither side logs or echoes it.

#include "backend/contract/host_launch.h"
#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

struct MintGitHubInstallationToken {
  static constexpr std::string_view kName = "mintGitHubInstallationToken";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string repositoryId;
    // On the wire as "hostId", "hostSessionId" and "hostProof", after the ids.
    HostLaunch launch;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    // Empty when the answer lacks them; the client decides whether the answer is complete.
    std::string repositoryId;
    std::string token;
    std::string expiresAtIso8601;
    std::optional<std::string> organizationId;
    std::optional<std::string> projectId;
    std::optional<std::string> providerRepositoryId;
    std::optional<std::string> providerInstallationId;
    // The code host's permission map as it granted them (null when it named none).
    Value permissions;
    std::optional<std::string> repositorySelection;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
