/*
 * Converts a pending local integration record to and from a generic Value map, and derives updated
 * copies of it. toMap and fromMap share the same key names, so a renamed key must change in both
 * or stored records stop reading back. The optional project and repository are nested maps that
 * are left out when absent, and fromMap turns a missing one back into an empty optional. A state
 * change goes through copyWith, which leaves the source record untouched, so the caller has to
 * keep and store the returned copy.
 */
#include "agents/host/main_chat/foundation_pending_main_chat_local_integration.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

namespace {

// The journal keeps the project's own fields only, in the order recovery reads them back.
Value pendingIntegrationProjectMap(const RivuFoundationProject& project) {
  // The 13 matches the eight plain and five optional fields chained below; keep it in step when
  // adding one.
  return FieldWriter(13)
      .text("id", project.id)
      .text("organizationId", project.organizationId)
      .text("repositoryId", project.repositoryId)
      .text("pathInRepository", project.pathInRepository)
      .text("name", project.name)
      .text("ticketPrefix", project.ticketPrefix)
      .text("createdAtIso8601", project.createdAtIso8601)
      .text("updatedAtIso8601", project.updatedAtIso8601)
      .optionalText("recentActivityAtIso8601", project.recentActivityAtIso8601)
      .optionalText("archivedAtIso8601", project.archivedAtIso8601)
      .optionalText("defaultBranch", project.defaultBranch)
      .optionalText("defaultBranchRevision", project.defaultBranchRevision)
      .optionalText("defaultBranchRevisionAuthority", project.defaultBranchRevisionAuthority)
      .take();
}

}  // namespace

FoundationPendingMainChatLocalIntegration FoundationPendingMainChatLocalIntegration::fromMap(
    const Value& map) {
  const FieldReader r(map, ValuePath("mainChatLocalIntegration"));
  std::optional<RivuFoundationProject> project;
  // The shared pointer stays in scope for the whole block, so the map outlives the nested reader
  // built on it.
  if (const std::shared_ptr<const Value> stored = r.optionalMap("project")) {
    const FieldReader p(*stored, r.pathOf("project"));
    // The id and organization id are read from the same stored map first, because the project's
    // fromMap takes them as separate arguments.
    project = RivuFoundationProject::fromMap(p.text("id"), *stored, p.text("organizationId"));
  }
  std::optional<RivuRepository> repository;
  if (const std::shared_ptr<const Value> stored = r.optionalMap("repository")) {
    repository = RivuRepository::fromMap(*stored, r.pathOf("repository"));
  }
  // Braced initializers run in the order written, so fields are read from top to bottom. A map
  // without a state reads as "authorized".
  return FoundationPendingMainChatLocalIntegration{
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .repositoryId = r.text("repositoryId"),
      .laneId = r.text("laneId"),
      .generationId = r.text("generationId"),
      .scopeRevision = r.number("scopeRevision"),
      .hostId = r.text("hostId"),
      .authorizationId = r.text("authorizationId"),
      .candidateReadyId = r.text("candidateReadyId"),
      .checkpointId = r.text("checkpointId"),
      .candidateRevision = r.text("candidateRevision"),
      .candidateBaseRevision = r.text("candidateBaseRevision"),
      .currentDefaultBranchRevision = r.text("currentDefaultBranchRevision"),
      .commitMessage = r.text("commitMessage"),
      .commitTimestampIso8601 = r.text("commitTimestampIso8601"),
      .createdAtIso8601 = r.text("createdAtIso8601"),
      .state = r.text("state", "authorized"),
      .project = std::move(project),
      .repository = std::move(repository),
      .integratedRevision = r.optionalText("integratedRevision"),
      .integrationStepKeys = r.textList("integrationStepKeys"),
  };
}

Value FoundationPendingMainChatLocalIntegration::toMap() const {
  // Room for 22 entries: 18 in the chain below, plus project, repository, integrated revision and
  // step keys.
  FieldWriter w(22);
  w.integer("schemaVersion", kSchemaVersion)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("repositoryId", repositoryId)
      .text("laneId", laneId)
      .text("generationId", generationId)
      .integer("scopeRevision", scopeRevision)
      .text("hostId", hostId)
      .text("authorizationId", authorizationId)
      .text("candidateReadyId", candidateReadyId)
      .text("checkpointId", checkpointId)
      .text("candidateRevision", candidateRevision)
      .text("candidateBaseRevision", candidateBaseRevision)
      .text("currentDefaultBranchRevision", currentDefaultBranchRevision)
      .text("commitMessage", commitMessage)
      .text("commitTimestampIso8601", commitTimestampIso8601)
      .text("createdAtIso8601", createdAtIso8601)
      .text("state", state);
  // The helper above, not the project itself, decides which project fields are stored, so a new
  // project field has to be added there to survive a round trip.
  if (project) w.value("project", pendingIntegrationProjectMap(*project));
  if (repository) w.value("repository", repository->toMap());
  w.textIfPresent("integratedRevision", integratedRevision);
  w.textList("integrationStepKeys", integrationStepKeys);
  return w.take();
}

FoundationPendingMainChatLocalIntegration FoundationPendingMainChatLocalIntegration::copyWith(
    std::string nextState, std::optional<std::string> nextIntegratedRevision,
    std::optional<std::vector<std::string>> nextStepKeys) const {
  FoundationPendingMainChatLocalIntegration copy = *this;
  copy.state = std::move(nextState);
  // An empty optional means keep the current value, so this method can replace an integrated
  // revision but not clear it.
  if (nextIntegratedRevision) copy.integratedRevision = std::move(nextIntegratedRevision);
  // A given list replaces the old one rather than extending it: with keys a and b stored, passing
  // only c leaves c, and passing an empty list clears them.
  if (nextStepKeys) copy.integrationStepKeys = std::move(*nextStepKeys);
  return copy;
}

}  // namespace trevix
