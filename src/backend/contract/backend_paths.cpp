/*
 * Builds backend paths under the one root and takes them apart again. The named path functions fix
 * only the collection names and their nesting and leave the joining to backendPath, so a change of
 * separator has to be made there and in backendPathParts together.
 */
#include "backend/contract/backend_paths.h"

#include "base/text.h"

namespace trevix::contract {

// Parts go in unchanged: one holding a slash would add a level, and an empty one would leave a
// slash with nothing after it.
std::string backendPath(std::initializer_list<std::string_view> parts) {
  std::string path(kBackendRoot);
  for (const std::string_view part : parts) {
    path += '/';
    path += part;
  }
  return path;
}

std::optional<std::vector<std::string>> backendPathParts(std::string_view path) {
  // The slash check keeps out the root itself and names that merely begin with it: with a root
  // "r", "r/a/b" gives "a" and "b", while "r" and "rx/a" give nothing.
  if (!path.starts_with(kBackendRoot) || path.substr(kBackendRoot.size()).substr(0, 1) != "/") {
    return std::nullopt;
  }
  return text::split(path.substr(kBackendRoot.size() + 1), '/');
}

std::string accountPath(std::string_view accountId) {
  return backendPath({"accounts", accountId});
}

std::string accountDevicePath(std::string_view accountId, std::string_view deviceId) {
  return backendPath({"accounts", accountId, "devices", deviceId});
}

std::string organizationPath(std::string_view organizationId) {
  return backendPath({"organizations", organizationId});
}

std::string runPath(std::string_view organizationId, std::string_view runId) {
  return backendPath({"organizations", organizationId, "runs", runId});
}

std::string projectPath(std::string_view organizationId, std::string_view projectId) {
  return backendPath({"organizations", organizationId, "projects", projectId});
}

std::string ticketPath(std::string_view organizationId, std::string_view projectId,
                       std::string_view ticketId) {
  return backendPath({"organizations", organizationId, "projects", projectId, "tickets", ticketId});
}

std::string completedLaneCleanupPath(std::string_view organizationId, std::string_view cleanupId) {
  return backendPath({"organizations", organizationId, kCompletedLaneCleanups, cleanupId});
}

std::string ticketReviewDiscardPath(std::string_view organizationId, std::string_view discardId) {
  return backendPath({"organizations", organizationId, kTicketReviewDiscards, discardId});
}

std::string hostEnrollmentPath(std::string_view accountId, std::string_view hostId) {
  return backendPath({"hostEnrollments", accountId, "hosts", hostId});
}

// The host sits directly below the account here, with no collection name between them as in the
// enrolment path.
std::string hostPresencePath(std::string_view accountId, std::string_view hostId) {
  return backendPath({"host_presence", accountId, hostId});
}

}  // namespace trevix::contract
