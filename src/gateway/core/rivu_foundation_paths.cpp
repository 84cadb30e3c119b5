/*
 * Builds references by extending shorter ones: the root, then accounts or organizations, then one
 * document, then the collections below it. Each identifier given by a caller passes identifier()
 * at the step that adds it, so a longer builder inherits the checks of those it calls. A bad
 * identifier therefore throws before a reference is returned. Fixed segment names are written in
 * place and are not checked.
 */
#include "gateway/core/rivu_foundation_paths.h"

#include "base/text.h"
#include "gateway/core/rivu_foundation_exception.h"

namespace trevix {

// The trimmed form is returned, so " p1 " and "p1" lead to the same document. The field name goes
// into both operation and message: a blank projectId fails under "validate-projectId" with
// "projectId is not a valid document identity."
std::string RivuFoundationPaths::identifier(std::string_view value, std::string_view field) {
  std::optional<std::string> trimmed = contract::trimmedIdentifier(value);
  if (!trimmed) {
    const std::string name(field);
    throw RivuFoundationException("invalid-argument", "validate-" + name,
                                  name + " is not a valid document identity.");
  }
  return std::move(*trimmed);
}

DocumentReference RivuFoundationPaths::root() {
  return DocumentReference(kRoot);
}

CollectionReference RivuFoundationPaths::accounts() {
  return root().collection("accounts");
}

DocumentReference RivuFoundationPaths::account(std::string_view accountId) {
  return accounts().document(identifier(accountId, "accountId"));
}

CollectionReference RivuFoundationPaths::accountDevices(std::string_view accountId) {
  return account(accountId).collection("devices");
}

CollectionReference RivuFoundationPaths::projectPreferences(std::string_view accountId) {
  return account(accountId).collection("projectPreferences");
}

CollectionReference RivuFoundationPaths::organizations() {
  return root().collection("organizations");
}

DocumentReference RivuFoundationPaths::organization(std::string_view organizationId) {
  return organizations().document(identifier(organizationId, "organizationId"));
}

// The policy is a single document with the fixed name "work", so the organization alone finds it:
// for "o1" it is organizations/o1/settings/work below the root.
DocumentReference RivuFoundationPaths::organizationWorkPolicy(std::string_view organizationId) {
  return organization(organizationId).collection("settings").document("work");
}

CollectionReference RivuFoundationPaths::runs(std::string_view organizationId) {
  return organization(organizationId).collection("runs");
}

CollectionReference RivuFoundationPaths::repositories(std::string_view organizationId) {
  return organization(organizationId).collection("repositories");
}

CollectionReference RivuFoundationPaths::projects(std::string_view organizationId) {
  return organization(organizationId).collection("projects");
}

DocumentReference RivuFoundationPaths::project(std::string_view organizationId,
                                               std::string_view projectId) {
  // The organization is validated first, so its failure wins when both are bad.
  const CollectionReference collection = projects(organizationId);
  return collection.document(identifier(projectId, "projectId"));
}

// project() checks both identifiers; for "o1" and "p1" the result is
// organizations/o1/projects/p1/tickets below the root.
CollectionReference RivuFoundationPaths::tickets(std::string_view organizationId,
                                                 std::string_view projectId) {
  return project(organizationId, projectId).collection("tickets");
}

CollectionReference RivuFoundationPaths::ticketDrafts(std::string_view organizationId,
                                                      std::string_view projectId) {
  return project(organizationId, projectId).collection("ticketDrafts");
}

CollectionReference RivuFoundationPaths::sketches(std::string_view organizationId,
                                                  std::string_view projectId) {
  return project(organizationId, projectId).collection("sketches");
}

// The last segment is the literal document name "project", not the project's identifier, which
// already stands earlier in the path. Each project thus has one such document.
DocumentReference RivuFoundationPaths::mainChatLane(std::string_view organizationId,
                                                    std::string_view projectId) {
  return project(organizationId, projectId).collection("mainChatLanes").document("project");
}

// Built on the lane document, so a change to the lane's path moves the generations too:
// organizations/o1/projects/p1/mainChatLanes/project/generations below the root.
CollectionReference RivuFoundationPaths::mainChatGenerations(std::string_view organizationId,
                                                             std::string_view projectId) {
  return mainChatLane(organizationId, projectId).collection("generations");
}

}  // namespace trevix
