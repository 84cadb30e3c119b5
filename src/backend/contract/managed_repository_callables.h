#pragma once

// The callable through which a host records the new tip of a managed local repository's default
// branch, moving it only from the revisions the host saw.

#include "backend/contract/host_launch.h"
#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

struct ReconcileLocalManagedRepositoryTip {
  static constexpr std::string_view kName = "reconcileLocalManagedRepositoryTip";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string repositoryId;
    HostLaunch launch;
    std::string defaultBranch;
    std::string revision;
    // None: nothing recorded yet.
    std::optional<std::string> expectedRepositoryRevision;
    std::optional<std::string> expectedProjectRevision;
    std::string managedRevisionRef;
    bool ancestryVerified = false;

    Value toMap() const;
    // The revisions are read as given; the handler checks that they are object ids.
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string revision;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
