#pragma once

#include "base/value.h"
#include "models/rivu_membership.h"
#include "models/rivu_organization.h"
#include "models/rivu_project.h"
#include "models/rivu_project_notification.h"
#include "models/rivu_repository.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

// One project document as the foundation gateway and the host side read it.
struct RivuFoundationProject {
  std::optional<std::int64_t> hostWorkVersion;
  std::optional<bool> hostWorkReady;
  std::string id;
  std::string organizationId;
  std::string repositoryId;
  std::string pathInRepository = ".";
  std::string name;
  std::string ticketPrefix = "RIVU";
  std::string createdAtIso8601;
  std::string updatedAtIso8601;
  std::optional<std::string> recentActivityAtIso8601;
  std::optional<std::string> archivedAtIso8601;
  std::optional<std::string> defaultBranch;
  std::optional<std::string> defaultBranchRevision;
  std::optional<std::string> defaultBranchRevisionAuthority;
  std::shared_ptr<const RivuProjectNotification> latestNotification;
  // The document in the older app shape, when it is one.
  std::optional<RivuProject> project;

  // Throws RecordDecodeError when a key holds the wrong type.
  static RivuFoundationProject fromMap(const std::string& id, const Value& map,
                                       const std::string& organizationId);
  // A copy in another place of the repository; an embedded app project follows.
  RivuFoundationProject withPathInRepository(const std::string& path) const;
  bool isArchived() const { return archivedAtIso8601 && !archivedAtIso8601->empty(); }
};

// An organization the signed-in account may work in, with its membership there.
struct RivuOrganizationAccess {
  RivuOrganization organization;
  RivuMembership membership;
};

// One row of the account's project drawer: a project it can open.
struct RivuProjectDrawerRow {
  std::string organizationId;
  std::string projectId;
  std::string name;
  std::string ticketPrefix = "RIVU";
  std::string repositoryId;
  std::string pathInRepository = ".";
  std::string sourceLabel;
  RivuProjectActivityState activityState = RivuProjectActivityState::idle;
  Value project = Value::object();
  std::string createdAtIso8601;
  std::string updatedAtIso8601;
  std::optional<std::string> recentActivityAtIso8601;

  // `map` without its timestamps; throws RecordDecodeError when a key holds the wrong type.
  static RivuProjectDrawerRow fromMap(const std::string& projectId, const Value& map);
  // The row's project, the row's values over those of its embedded project map.
  RivuFoundationProject foundationProject() const;
};

// The account's project drawer as one snapshot showed it: `fromCache` when the rows came from the
// local cache before the server confirmed them.
struct RivuProjectDrawerListing {
  std::vector<RivuProjectDrawerRow> rows;
  bool fromCache = false;
};

// The answer of creating or attaching a project over a local repository.
struct RivuRepositoryProjectCreation {
  std::string organizationId;
  RivuRepository repository;
  RivuFoundationProject project;

  static RivuRepositoryProjectCreation fromMap(const Value& map);
};

}  // namespace trevix
