/*
 * Turns loosely typed document maps into project records: a full project, a drawer row and the
 * answer of a project creation. All three decoders meet in RivuFoundationProject::fromMap: a row
 * lays its own columns over its embedded project map and decodes the result there, while a
 * creation passes its nested project map on. The project id and organization id are arguments of
 * that decoder and are not read from the map inside it.
 */
#include "gateway/foundation/rivu_foundation_project.h"

#include "base/field_reader.h"

namespace trevix {

namespace {

// Documents still written in the app's own shape embed its project.
bool holdsAppProject(const Value& map) {
  // The presence of one key decides, whatever its value.
  return map.contains("repoPath") || map.contains("baseBranch") ||
         map.contains("notificationPreference");
}

}  // namespace

RivuFoundationProject RivuFoundationProject::fromMap(const std::string& id, const Value& map,
                                                     const std::string& organizationId) {
  const FieldReader r(map, ValuePath("project"));
  std::optional<RivuProject> project;
  if (holdsAppProject(map)) {
    // The id is written over the copy so that the embedded record carries the same id as the outer
    // one, even when the map holds another or none.
    Value embedded = map;
    embedded["id"] = id;
    project = RivuProject::fromMap(embedded);
  }
  const std::shared_ptr<const Value> notification = r.optionalMap("latestNotification");
  // The path may stand under one of three keys. Its fallback "." and the prefix fallback "RIVU"
  // match the struct's own defaults.
  return RivuFoundationProject{
      .hostWorkVersion = r.optionalNumber("hostWorkVersion"),
      .hostWorkReady = r.optionalFlag("hostWorkReady"),
      .id = id,
      .organizationId = organizationId,
      .repositoryId = r.text("repositoryId"),
      .pathInRepository = r.text({"pathInRepository", "repositoryPath", "path"}, "."),
      .name = r.text("name"),
      .ticketPrefix = r.text("ticketPrefix", "RIVU"),
      .createdAtIso8601 = r.text("createdAtIso8601"),
      .updatedAtIso8601 = r.text("updatedAtIso8601"),
      .recentActivityAtIso8601 = r.optionalText("recentActivityAtIso8601"),
      .archivedAtIso8601 = r.optionalText("archivedAtIso8601"),
      .defaultBranch = r.optionalText("defaultBranch"),
      .defaultBranchRevision = r.optionalText("defaultBranchRevision"),
      .defaultBranchRevisionAuthority = r.optionalText("defaultBranchRevisionAuthority"),
      .latestNotification = notification ? std::make_shared<const RivuProjectNotification>(
                                               RivuProjectNotification::fromMap(*notification))
                                         : nullptr,
      .project = std::move(project),
  };
}

RivuFoundationProject RivuFoundationProject::withPathInRepository(const std::string& path) const {
  RivuFoundationProject copy = *this;
  copy.pathInRepository = path;
  // The path is held twice, so both places must change together: "apps/web" goes into
  // pathInRepository and into the embedded repoPath. The embedded project is rebuilt through its
  // map form, so it keeps only what toMap writes.
  if (project) {
    Value embedded = project->toMap();
    embedded["repoPath"] = path;
    copy.project = RivuProject::fromMap(embedded);
  }
  return copy;
}

RivuProjectDrawerRow RivuProjectDrawerRow::fromMap(const std::string& projectId, const Value& map) {
  const FieldReader r(map, ValuePath("projectDrawerRow"));
  // The results are dropped on purpose: these reads only check types. A row whose sortName holds a
  // number is refused although the row doesn't keep that field.
  for (const char* checked : {"accountId", "sortName", "defaultBranch", "repositoryName",
                              "drawerOrder", "pinnedAtIso8601", "lastOpenedAtIso8601",
                              "latestMessageAtIso8601", "latestMessageAuthor"}) {
    r.optionalText(checked);
  }
  r.optionalFlag("isPinned");
  r.optionalNumber("unreadMessageCount");
  if (const std::shared_ptr<const Value> projection = r.optionalMap("projection")) {
    FieldReader(*projection, r.pathOf("projection")).optionalNumber("version");
  }
  if (const std::shared_ptr<const Value> notification = r.optionalMap("latestNotification")) {
    RivuProjectNotification::fromMap(*notification);
  }
  // Unlike the keys checked above, a project that is not an object raises no error here; it
  // becomes an empty object, so foundationProject() has a map to write into.
  const Value& project = r.value("project");
  return RivuProjectDrawerRow{
      .organizationId = r.text("organizationId"),
      .projectId = projectId,
      .name = r.text("name"),
      .ticketPrefix = r.text("ticketPrefix", "RIVU"),
      .repositoryId = r.text("repositoryId"),
      .pathInRepository = r.text("pathInRepository", "."),
      .sourceLabel = r.text("sourceLabel"),
      .activityState = r.enumByName("activityState", RivuProjectActivityState::idle),
      .project = project.is_object() ? project : Value::object(),
      .createdAtIso8601 = r.text("createdAtIso8601"),
      .updatedAtIso8601 = r.text("updatedAtIso8601"),
      .recentActivityAtIso8601 = r.optionalText("recentActivityAtIso8601"),
  };
}

RivuFoundationProject RivuProjectDrawerRow::foundationProject() const {
  // Works on a copy, so the row stays unchanged. The row's columns replace embedded values
  // unconditionally, even when they are empty: name "B" over an embedded "A" gives "B".
  Value map = project;
  map["pathInRepository"] = pathInRepository;
  map["repositoryId"] = repositoryId;
  map["name"] = name;
  map["ticketPrefix"] = ticketPrefix;
  map["updatedAtIso8601"] = updatedAtIso8601;
  map["createdAtIso8601"] = createdAtIso8601;
  // Written only when the row has one, so an embedded activity time survives a row without it.
  if (recentActivityAtIso8601) map["recentActivityAtIso8601"] = *recentActivityAtIso8601;
  return RivuFoundationProject::fromMap(projectId, map, organizationId);
}

RivuRepositoryProjectCreation RivuRepositoryProjectCreation::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("creation"));
  r.optionalFlag("idempotent");
  const std::string organizationId = r.text("organizationId");
  const Value& repository = r.value("repository");
  const Value& project = r.value("project");
  // Both parts are required, so each must be an object before its decoder runs; the error names
  // the part that is not.
  if (!repository.is_object()) throw RecordDecodeError("map", r.pathOf("repository"));
  if (!project.is_object()) throw RecordDecodeError("map", r.pathOf("project"));
  // The project's id comes from its own map, but its organization is the one named by the answer,
  // so the two cannot differ.
  return RivuRepositoryProjectCreation{
      .organizationId = organizationId,
      .repository = RivuRepository::fromMap(repository),
      .project = RivuFoundationProject::fromMap(
          FieldReader(project, r.pathOf("project")).text("id"), project, organizationId),
  };
}

}  // namespace trevix
