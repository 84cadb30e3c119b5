#pragma once

// Where the backend keeps an organization's workspace (projects, repositories, tickets, runs and
// their read models), how its handlers read and write those documents as plain maps, and the
// payload checks the workspace callables share. Stored times are kept twice: a timestamp and its
// ISO-8601 text twin ("createdAt" and "createdAtIso8601"); handlers work with the texts and the
// timestamps are derived from them when a document is written.

#include "backend/api/backend_value.h"
#include "backend/contract/backend_paths.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trevix {

class FunctionRegistry;
class ServerContext;

namespace foundation {

// The paths both halves build come from the contract.
using contract::organizationPath;
using contract::projectPath;
using contract::runPath;
using contract::ticketPath;
std::string projectMemberPath(std::string_view organizationId, std::string_view projectId,
                              std::string_view accountId);
std::string projectMembersCollection(std::string_view organizationId, std::string_view projectId);
std::string repositoryPath(std::string_view organizationId, std::string_view repositoryId);
std::string ticketsCollection(std::string_view organizationId, std::string_view projectId);
std::string ticketDraftPath(std::string_view organizationId, std::string_view projectId,
                            std::string_view draftId);
std::string boardCardsCollection(std::string_view organizationId, std::string_view projectId);
std::string boardEventsCollection(std::string_view organizationId, std::string_view projectId);
std::string boardStatePath(std::string_view organizationId, std::string_view projectId);
std::string hostWorkPath(std::string_view organizationId, std::string_view projectId,
                         std::string_view ticketId);
// Ticket numbers count per organization and prefix, so a code names one ticket there.
std::string ticketNumberPath(std::string_view organizationId, std::string_view prefix);
std::string drawerRowPath(std::string_view accountId, std::string_view projectId);
// The organization's work policy (merge policy and consent).
std::string workPolicyPath(std::string_view organizationId);

// A stored document as a map of its texts: timestamps that have a text twin are left out.
Value storedMap(const DocumentData& data);
// The map as a document, with a timestamp beside every text twin that holds a time.
DocumentData documentOf(const Value& map);

// Reads `path`; throws CallableError "not-found" with `message` when it does not exist.
Value requiredDocument(ServerContext& context, const std::string& path, std::string_view message);
// The project's stored map; "not-found" when missing, "failed-precondition" when archived.
Value requiredOpenProject(ServerContext& context, const std::string& organizationId,
                          const std::string& projectId);

// Payload checks; each throws CallableError "invalid-argument" naming the field.
std::string requiredIdentifier(const Value& payload, std::string_view key);
std::optional<std::string> optionalIdentifier(const Value& payload, std::string_view key);
// Checks of texts a contract request read as given, worded by the field `key` they came in.
// One of `names`, exactly as given.
std::string requiredName(std::string_view value, std::string_view key,
                         std::span<const std::string_view> names);
// Trimmed, 1 to `maximum` characters.
std::string requiredDisplayName(std::string_view value, std::string_view key,
                                std::size_t maximum = 120);
// "ticketPrefix": upper-cased, a letter and up to 11 letters or digits.
std::string requiredTicketPrefix(std::string_view value);
// "projectRootPath": normalized, inside the repository.
std::string requiredRelativePath(std::string_view value);
// Trimmed text, or nullopt when absent, null or blank.
std::optional<std::string> optionalText(const Value& payload, std::string_view key);
bool optionalFlag(const Value& payload, std::string_view key, bool fallback);

// Ticket fields as editors may set them (title 1 to 200 characters, description at most 50,000).
std::string requiredTicketTitle(const Value& value);
std::string ticketDescription(const Value& value);

// Installs a handler that answers without suspending; an idempotent one answers a repeated
// "idempotencyKey" with its first answer.
using SynchronousHandler = Value (*)(ServerContext&, const Value&);
void addCallable(FunctionRegistry& registry, std::string name, SynchronousHandler handler,
                 bool idempotent);

// The error of a refused request, with the reason in its details.
[[noreturn]] void refuse(std::string code, std::string message, std::string reason);

}  // namespace foundation
}  // namespace trevix
