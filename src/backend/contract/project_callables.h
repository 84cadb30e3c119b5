#pragma once

// The callables of an organization's projects: creating one, creating or attaching one over a
// local repository, changing its settings or its source path, and archiving it. The server holds
// the names, prefix and paths to its own limits, so their texts travel as given.

#include "backend/contract/map_answer.h"
#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

struct CreateProject {
  static constexpr std::string_view kName = "createProject";

  struct Request {
    std::string organizationId;
    std::string projectName;
    std::string ticketPrefix;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;  // {"organizationId", "project"} as stored
};

struct CreateLocalRepositoryProject {
  static constexpr std::string_view kName = "createLocalRepositoryProject";

  struct Request {
    std::string organizationId;
    std::string repositoryName;
    std::string repositoryStorageKey;
    std::string projectName;
    std::string projectRootPath;
    std::string ticketPrefix;
    std::string defaultBranch;
    std::string topology;  // "monorepo" or "dedicated"
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;  // {"organizationId", "repository", "project"} as stored
};

struct AttachLocalRepositoryToProject {
  static constexpr std::string_view kName = "attachLocalRepositoryToProject";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string repositoryName;
    std::string repositoryStorageKey;
    std::string projectRootPath;
    std::string defaultBranch;
    std::string topology;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;
};

// What a member edits of a project. Absent texts read as blank, absent flags as true.
struct ProjectSettings {
  std::string name;
  std::string ticketPrefix;
  std::optional<std::string> subtitle;
  std::optional<std::string> description;
  std::optional<std::string> designUrl;
  std::optional<std::string> iconKey;
  std::optional<std::string> colorKey;
  std::optional<std::string> technology;
  std::string executionMode;  // "running", "paused" or "stopped"
  std::optional<bool> autoUpdatePreviews;
  std::optional<bool> notificationsEnabled;
  std::string notificationPreference;  // "always" or "perTicket"
};

struct UpdateProjectSettings {
  static constexpr std::string_view kName = "updateProjectSettings";

  struct Request {
    std::string organizationId;
    std::string projectId;
    // When present only the project's path in its repository changes ("sourcePathOnly").
    std::optional<std::string> projectRootPath;
    ProjectSettings settings;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // {"organizationId", "projectId"}.
  struct Answer {
    std::string organizationId;
    std::string projectId;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct ArchiveProject {
  static constexpr std::string_view kName = "archiveProject";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string organizationId;
    std::string projectId;
    std::string archivedAtIso8601;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
