#pragma once

#include "backend/api/document_reference.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/identifiers.h"

#include <string>
#include <string_view>

namespace trevix {

// Where the workspace's shared documents live: every document path under the backend root
// is built here, and every identifier a gateway puts into a path or a callable payload passes
// identifier() first, so a bad one never reaches the backend.
class RivuFoundationPaths {
 public:
  static constexpr std::size_t kMaximumIdentifierLength = contract::kMaximumIdentifierLength;
  static constexpr std::string_view kRoot = contract::kBackendRoot;

  // The value trimmed; throws RivuFoundationException "invalid-argument", operation
  // "validate-<field>", when it is empty after trimming, longer than 160 UTF-16 code units, or
  // holds "/". Any other character is accepted.
  static std::string identifier(std::string_view value, std::string_view field);

  static DocumentReference root();
  static CollectionReference accounts();
  static DocumentReference account(std::string_view accountId);
  static CollectionReference accountDevices(std::string_view accountId);
  static CollectionReference projectPreferences(std::string_view accountId);
  static CollectionReference organizations();
  static DocumentReference organization(std::string_view organizationId);
  static DocumentReference organizationWorkPolicy(std::string_view organizationId);
  static CollectionReference runs(std::string_view organizationId);
  static CollectionReference repositories(std::string_view organizationId);
  static CollectionReference projects(std::string_view organizationId);
  static DocumentReference project(std::string_view organizationId, std::string_view projectId);
  static CollectionReference tickets(std::string_view organizationId, std::string_view projectId);
  static CollectionReference ticketDrafts(std::string_view organizationId,
                                          std::string_view projectId);
  static CollectionReference sketches(std::string_view organizationId, std::string_view projectId);
  static DocumentReference mainChatLane(std::string_view organizationId,
                                        std::string_view projectId);
  static CollectionReference mainChatGenerations(std::string_view organizationId,
                                                 std::string_view projectId);
};

}  // namespace trevix
