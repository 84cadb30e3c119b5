/*
 * Converts the requests that create, attach, edit and archive projects to maps and back, along
 * with the answers that have a shape of their own. Each toMap has a fromMap that looks up the same
 * keys, and a request goes through payloadReader, an answer through answerReader. Ids that name a
 * stored thing are held to the identifier rule, while names, paths and modes are read leniently
 * and left to the server to judge. Only the settings update has two wire forms, chosen by whether
 * a source path is present.
 */
#include "backend/contract/project_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix::contract {

Value CreateProject::Request::toMap() const {
  return FieldWriter(4)
      .text("organizationId", organizationId)
      .text("projectName", projectName)
      .text("ticketPrefix", ticketPrefix)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

CreateProject::Request CreateProject::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // Only the organization is held to the identifier rule; the idempotency key is read as plain
  // text here, as in the other requests of this group.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectName = r.lenientText("projectName"),
                 .ticketPrefix = r.lenientText("ticketPrefix"),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value CreateLocalRepositoryProject::Request::toMap() const {
  return FieldWriter(9)
      .text("organizationId", organizationId)
      .text("repositoryName", repositoryName)
      .text("repositoryStorageKey", repositoryStorageKey)
      .text("projectName", projectName)
      .text("projectRootPath", projectRootPath)
      .text("ticketPrefix", ticketPrefix)
      .text("defaultBranch", defaultBranch)
      .text("topology", topology)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

CreateLocalRepositoryProject::Request CreateLocalRepositoryProject::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  // The storage key is read as an identifier, unlike the repository's name next to it. The
  // topology is not compared with its two known words here, so another word reaches the handler
  // unchanged.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .repositoryName = r.lenientText("repositoryName"),
                 .repositoryStorageKey = identifierField(r, "repositoryStorageKey"),
                 .projectName = r.lenientText("projectName"),
                 .projectRootPath = r.lenientText("projectRootPath"),
                 .ticketPrefix = r.lenientText("ticketPrefix"),
                 .defaultBranch = r.lenientText("defaultBranch"),
                 .topology = r.lenientText("topology"),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value AttachLocalRepositoryToProject::Request::toMap() const {
  // Eight fields against the nine of creation: the project exists already, so its id replaces the
  // project name and ticket prefix.
  return FieldWriter(8)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("repositoryName", repositoryName)
      .text("repositoryStorageKey", repositoryStorageKey)
      .text("projectRootPath", projectRootPath)
      .text("defaultBranch", defaultBranch)
      .text("topology", topology)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

AttachLocalRepositoryToProject::Request AttachLocalRepositoryToProject::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  // Both the project and the storage key must pass the identifier rule, since the call joins one
  // to the other.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .repositoryName = r.lenientText("repositoryName"),
                 .repositoryStorageKey = identifierField(r, "repositoryStorageKey"),
                 .projectRootPath = r.lenientText("projectRootPath"),
                 .defaultBranch = r.lenientText("defaultBranch"),
                 .topology = r.lenientText("topology"),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value UpdateProjectSettings::Request::toMap() const {
  // Fourteen is the size of the long form: two ids and twelve settings. The short form fills only
  // four.
  FieldWriter writer(14);
  writer.text("organizationId", organizationId).text("projectId", projectId);
  // Presence decides, not content: a projectRootPath of "" still selects the short form. The
  // settings are then not sent at all, so a caller who wants to change both the path and the name
  // needs two calls.
  if (projectRootPath) {
    return writer.flag("sourcePathOnly", true).text("projectRootPath", *projectRootPath).take();
  }
  return writer.text("name", settings.name)
      .text("ticketPrefix", settings.ticketPrefix)
      .textIfPresent("subtitle", settings.subtitle)
      .textIfPresent("description", settings.description)
      .textIfPresent("designUrl", settings.designUrl)
      .textIfPresent("iconKey", settings.iconKey)
      .textIfPresent("colorKey", settings.colorKey)
      .textIfPresent("technology", settings.technology)
      .text("executionMode", settings.executionMode)
      .flagIfPresent("autoUpdatePreviews", settings.autoUpdatePreviews)
      .flagIfPresent("notificationsEnabled", settings.notificationsEnabled)
      .text("notificationPreference", settings.notificationPreference)
      .take();
}

UpdateProjectSettings::Request UpdateProjectSettings::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // projectRootPath starts without a value and stays so in the long form, which is what toMap
  // tests when it picks the form to write.
  Request request{.organizationId = identifierField(r, "organizationId"),
                  .projectId = identifierField(r, "projectId")};
  // The path is set even when its text is blank, so the request still counts as a path change and
  // writes back to the same short form. The settings keep their defaults, with an empty name and
  // mode; code that uses the request must therefore look at projectRootPath before it applies
  // them.
  if (r.flag("sourcePathOnly")) {
    request.projectRootPath = r.lenientText("projectRootPath");
    return request;
  }
  // Optional texts and flags keep their absence. This matters most for the two flags, since an
  // absent one counts as true: turned into false here, a left-out autoUpdatePreviews would switch
  // the updates off.
  request.settings = ProjectSettings{.name = r.lenientText("name"),
                                     .ticketPrefix = r.lenientText("ticketPrefix"),
                                     .subtitle = r.optionalText("subtitle"),
                                     .description = r.optionalText("description"),
                                     .designUrl = r.optionalText("designUrl"),
                                     .iconKey = r.optionalText("iconKey"),
                                     .colorKey = r.optionalText("colorKey"),
                                     .technology = r.optionalText("technology"),
                                     .executionMode = r.lenientText("executionMode"),
                                     .autoUpdatePreviews = r.optionalFlag("autoUpdatePreviews"),
                                     .notificationsEnabled = r.optionalFlag("notificationsEnabled"),
                                     .notificationPreference =
                                         r.lenientText("notificationPreference")};
  return request;
}

Value UpdateProjectSettings::Answer::toMap() const {
  return FieldWriter(2).text("organizationId", organizationId).text("projectId", projectId).take();
}

UpdateProjectSettings::Answer UpdateProjectSettings::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  // An answer's ids are read leniently, not by the identifier rule used for the request, so the
  // caller has to compare them itself if it depends on them.
  return Answer{.organizationId = r.lenientText("organizationId"),
                .projectId = r.lenientText("projectId")};
}

Value ArchiveProject::Request::toMap() const {
  return FieldWriter(3)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

ArchiveProject::Request ArchiveProject::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value ArchiveProject::Answer::toMap() const {
  // The archive time travels as text and is not parsed on either side of this conversion.
  return FieldWriter(3)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("archivedAtIso8601", archivedAtIso8601)
      .take();
}

ArchiveProject::Answer ArchiveProject::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  // A caller that needs the time must check the text before parsing it, as nothing here tests its
  // format.
  return Answer{.organizationId = r.lenientText("organizationId"),
                .projectId = r.lenientText("projectId"),
                .archivedAtIso8601 = r.lenientText("archivedAtIso8601")};
}

}  // namespace trevix::contract
