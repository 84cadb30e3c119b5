/*
 * Passes folder work to one of the account's Macs through a stored request document.
 * requestHostFolderOperation checks the fields, picks a Mac with a registered launch and writes
 * the document as pending; completeHostFolderOperation, called by that Mac, turns it into
 * completed or failed. The host id and session id in the document tie the two halves together, so
 * the answer has to come from the launch that was addressed. No folder is opened or changed by
 * this code.
 */
#include "backend/embedded/server/functions/host_folder_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/failure_codes.h"
#include "backend/contract/host_folder_callables.h"
#include "backend/contract/identifiers.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace trevix {

namespace {

// The client waits 90 s for an answer; a Mac ignores the request a little after that.
constexpr auto kRequestLifetime = std::chrono::seconds(120);
// Both folder limits count bytes, since they are compared with std::string::size(); a name with
// accented letters reaches them with fewer characters.
constexpr std::size_t kMaximumFolderPathLength = 4096;
constexpr std::size_t kMaximumFolderNameLength = 255;
constexpr std::size_t kMaximumFailureLength = 2000;  // UTF-16 code units
constexpr std::array<std::string_view, 5> kActions = {"list", "create", "inspect", "attach",
                                                      "read"};

std::string hostFolderRequestsPath(const std::string& accountId) {
  return contract::backendPath({"accounts", accountId, "hostFolderRequests"});
}

[[noreturn]] void invalidFolderField(std::string message) {
  throw CallableError(std::string(backend_code::kInvalidArgument), std::move(message));
}

Value folderTextOrNull(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// A folder on another device: absolute, without NUL, of a sane length.
Value folderPath(const std::optional<std::string>& path) {
  if (!path) return Value(nullptr);
  // The test for an empty path must come first, because front() on an empty string is undefined.
  if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos ||
      path->size() > kMaximumFolderPathLength) {
    invalidFolderField("\"path\" must be an absolute folder path.");
  }
  return *path;
}

// One name inside one folder: never a path of its own.
bool safeSegment(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= kMaximumFolderNameLength;
}

// Absent and optional gives null, absent and required is refused. A name that was sent is checked
// even where it is optional, so "a/b" is refused for a "list" too.
Value segment(const std::optional<std::string>& name, std::string_view key, bool required) {
  if (!name && !required) return Value(nullptr);
  if (!name || !safeSegment(*name)) {
    invalidFolderField("\"" + std::string(key) + "\" must be a single folder name.");
  }
  return *name;
}

// One Mac that can take a request, reduced to what choosing and addressing it needs.
struct Host {
  std::string id;
  std::string displayName;
  std::string sessionId;
};

// The account's Macs that run a registered launch now, by name.
std::vector<Host> hostsOf(ServerContext& context, const std::string& accountId) {
  std::vector<Host> hosts;
  const Query devices(
      CollectionReference(contract::backendPath({"accounts", accountId, "devices"})));
  for (const StoredDocument& stored : context.query(devices)) {
    if (!stored.data) continue;
    const Value device = toValue(*stored.data);
    const auto text = [&device](const char* key) {
      const auto it = device.find(key);
      return it != device.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A device that is only enrolled, or has no session, is skipped: a request addressed to it
    // would have no launch to answer it.
    if (text("status") != "active" || text("activeSessionId").empty()) continue;
    // The id is the last part of the document's path: one ending in "/devices/mac-1" gives
    // "mac-1".
    const std::string id = stored.path.substr(stored.path.rfind('/') + 1);
    const std::string name = text("displayName");
    hosts.push_back(Host{id, name.empty() ? id : name, text("activeSessionId")});
  }
  // The id breaks ties between Macs of the same name, so the order is stable from call to call.
  // That matters because the first entry is the default choice. Names compare byte by byte, so
  // "Studio" sorts before "laptop".
  std::sort(hosts.begin(), hosts.end(), [](const Host& a, const Host& b) {
    return std::tie(a.displayName, a.id) < std::tie(b.displayName, b.id);
  });
  return hosts;
}

contract::RequestHostFolderOperation::Answer requestHostFolderOperation(
    ServerContext& context, contract::RequestHostFolderOperation::Request given) {
  const std::string accountId = context.requireAccount();
  const std::string& organizationId = given.organizationId;
  requireActiveMember(context, organizationId);
  const std::string& action = given.action;
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    invalidFolderField("\"action\" is missing or invalid.");
  }
  // For the other actions a repository id that was sent is dropped, and the stored request holds
  // null in its place.
  const bool needsRepository = action == "attach" || action == "read";
  std::optional<std::string> repositoryId;
  if (needsRepository) {
    // An absent id becomes an empty text, so it takes the same refusal as an invalid one.
    repositoryId = contract::trimmedIdentifier(given.repositoryId.value_or(""));
    if (!repositoryId) invalidFolderField("\"repositoryId\" is missing or invalid.");
  }
  if (given.afterName && given.afterName->find('\0') != std::string::npos) {
    invalidFolderField("\"afterName\" is missing or invalid.");
  }
  // The field checks run while this map is built, so a bad path or folder name throws before the
  // hosts are queried or anything is written. Optional fields that were not sent are stored as
  // null.
  Value request{
      {"state", "pending"},
      {"action", action},
      {"path", folderPath(given.path)},
      {"afterName", folderTextOrNull(given.afterName)},
      {"folderName", segment(given.folderName, "folderName", action == "create")},
      {"projectRootPath", folderTextOrNull(given.projectRootPath)},
      {"organizationId", organizationId},
      {"repositoryId", folderTextOrNull(repositoryId)},
  };

  const std::vector<Host> hosts = hostsOf(context, accountId);
  const std::string wanted = given.hostId.value_or("");
  // Without a wanted id the first host matches: with "Laptop" and "Studio" hosting, "Laptop" is
  // chosen. A wanted id that is not hosting is refused; the request never falls back to another
  // Mac.
  const auto chosen = std::find_if(hosts.begin(), hosts.end(), [&wanted](const Host& host) {
    return wanted.empty() || host.id == wanted;
  });
  if (chosen == hosts.end()) {
    throw CallableError(std::string(backend_code::kFailedPrecondition), wanted.empty()
                                                   ? "No Mac of this account is hosting now."
                                                   : "That Mac is not hosting now.");
  }
  const Instant now = context.clock().now();
  const std::string requestId = uuidV4();
  // The request is bound to the launch as well as to the Mac. If the Mac registers a new session
  // before answering, that session no longer matches and its completion is refused.
  request["hostId"] = chosen->id;
  request["hostSessionId"] = chosen->sessionId;
  // The expiry is stored as milliseconds since the epoch, 120,000 after the time in
  // "requestedAtIso8601"; both come from one clock reading.
  request["expiresAtMillis"] = (now + kRequestLifetime).millisecondsSinceEpoch();
  request["requestedAtIso8601"] = now.toIso8601();
  context.set(hostFolderRequestsPath(accountId) + "/" + requestId, documentDataFromValue(request));

  contract::RequestHostFolderOperation::Answer answer{
      .requestId = requestId, .hostId = chosen->id, .hostDisplayName = chosen->displayName};
  for (const Host& host : hosts) {
    answer.hosts.push_back({.id = host.id, .displayName = host.displayName});
  }
  return answer;
}

contract::CompleteHostFolderOperation::Answer completeHostFolderOperation(
    ServerContext& context, contract::CompleteHostFolderOperation::Request given) {
  const AuthenticatedHost host = requireRegisteredHost(context, given.launch);
  const std::string& requestId = given.requestId;
  // The path is built from the proven host's account, so an id that exists only under another
  // account is simply not found.
  const std::string path = hostFolderRequestsPath(host.accountId) + "/" + requestId;
  const std::optional<DocumentData> stored = context.get(path);
  if (!stored) {
    throw CallableError(std::string(backend_code::kNotFound),
                        "The folder request no longer exists.");
  }
  const Value request = toValue(*stored);
  if (request.value("hostId", "") != host.hostId ||
      request.value("hostSessionId", "") != host.sessionId) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "The folder request is addressed to another Mac.");
  }
  // Only a pending request can be answered. A second completion is refused, so it cannot overwrite
  // the first answer.
  if (request.value("state", "") != "pending") {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The folder request was already answered.");
  }
  if (!given.failure && !given.result) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "A completion carries a result or a failure.");
  }
  // Starting from the stored request keeps its action, path and addressing in the finished
  // document, as the write below is given the whole map.
  Value updated = request;
  updated["completedAtIso8601"] = context.clock().now().toIso8601();
  // A failure takes precedence: when both are sent, the result is discarded. Each branch sets the
  // other field to null, so a finished request holds both keys with at most one of them filled in.
  if (given.failure) {
    updated["state"] = "failed";
    updated["failure"] = text::utf16Prefix(*given.failure, kMaximumFailureLength);
    updated["result"] = nullptr;
  } else {
    updated["state"] = "completed";
    updated["result"] = std::move(*given.result);
    updated["failure"] = nullptr;
  }
  context.set(path, documentDataFromValue(updated));
  return {.requestId = requestId, .state = updated["state"].get<std::string>()};
}

}  // namespace

FunctionModule hostFolderFunctions() {
  return [](FunctionRegistry& registry) {
    // Signed in first: a stranger learns nothing from how a payload is refused.
    const CallableOptions signedIn{.signedIn = true};
    registry.addCallable<contract::RequestHostFolderOperation>(&requestHostFolderOperation,
                                                               signedIn);
    registry.addCallable<contract::CompleteHostFolderOperation>(&completeHostFolderOperation,
                                                                signedIn);
  };
}

}  // namespace trevix
