/*
 * Carries a host's report of a branch tip to the server as a map, and the recorded revision back
 * the same way. Writer and reader share no table of keys, so a key renamed in toMap has to be
 * renamed in the matching fromMap. The three ids go through the identifier rule, while the branch,
 * revision and ref are read leniently.
 */
#include "backend/contract/managed_repository_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix::contract {

Value ReconcileLocalManagedRepositoryTip::Request::toMap() const {
  // Twelve counts three ids, three launch fields and the six written after them.
  FieldWriter writer(12);
  writer.text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("repositoryId", repositoryId);
  launch.writeTo(writer);
  return writer.text("defaultBranch", defaultBranch)
      .text("revision", revision)
      .optionalText("expectedRepositoryRevision", expectedRepositoryRevision)
      .optionalText("expectedProjectRevision", expectedProjectRevision)
      .text("managedRevisionRef", managedRevisionRef)
      .flag("ancestryVerified", ancestryVerified)
      .take();
}

ReconcileLocalManagedRepositoryTip::Request ReconcileLocalManagedRepositoryTip::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  // A missing expected revision stays without a value instead of turning into "", so the handler
  // can tell a first record from a move.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .repositoryId = identifierField(r, "repositoryId"),
                 .launch = HostLaunch::readFrom(r),
                 .defaultBranch = r.lenientText("defaultBranch"),
                 .revision = r.lenientText("revision"),
                 .expectedRepositoryRevision = r.optionalText("expectedRepositoryRevision"),
                 .expectedProjectRevision = r.optionalText("expectedProjectRevision"),
                 .managedRevisionRef = r.lenientText("managedRevisionRef"),
                 .ancestryVerified = r.flag("ancestryVerified")};
}

Value ReconcileLocalManagedRepositoryTip::Answer::toMap() const {
  return FieldWriter(1).text("revision", revision).take();
}

ReconcileLocalManagedRepositoryTip::Answer ReconcileLocalManagedRepositoryTip::Answer::fromMap(
    const Value& map) {
  return Answer{.revision = answerReader(map).lenientText("revision")};
}

}  // namespace trevix::contract
