#pragma once

// Where the backend keeps what both halves read and write: the one root of every document and
// realtime path, and the paths that the client and the server both build. Identifiers are put in
// as given; callers check them by the identifier rule first.

#include "base/backend_root.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::contract {

using ::trevix::kBackendRoot;

// "<root>/<part>/<part>/…".
std::string backendPath(std::initializer_list<std::string_view> parts);
// The parts of a stored path below the root, in order (empty parts kept), or nothing for a path
// outside it: what a reader of a path a query returned matches against.
std::optional<std::vector<std::string>> backendPathParts(std::string_view path);

// Collection names that queries across organizations (collection groups) name on their own.
inline constexpr std::string_view kCompletedLaneCleanups = "completedLaneCleanups";
inline constexpr std::string_view kTicketReviewDiscards = "ticketReviewDiscards";

std::string accountPath(std::string_view accountId);
std::string accountDevicePath(std::string_view accountId, std::string_view deviceId);
std::string organizationPath(std::string_view organizationId);
std::string runPath(std::string_view organizationId, std::string_view runId);
std::string projectPath(std::string_view organizationId, std::string_view projectId);
std::string ticketPath(std::string_view organizationId, std::string_view projectId,
                       std::string_view ticketId);
std::string completedLaneCleanupPath(std::string_view organizationId, std::string_view cleanupId);
std::string ticketReviewDiscardPath(std::string_view organizationId, std::string_view discardId);
// The server's enrolment record of a host installation, kept per account.
std::string hostEnrollmentPath(std::string_view accountId, std::string_view hostId);
// The realtime presence of one host launch of an account.
std::string hostPresencePath(std::string_view accountId, std::string_view hostId);

}  // namespace trevix::contract
