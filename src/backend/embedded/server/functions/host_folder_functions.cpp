#include "backend/embedded/server/functions/host_folder_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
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
constexpr std::size_t kMaximumPathLength = 4096;
constexpr std::size_t kMaximumNameLength = 255;
constexpr std::size_t kMaximumFailureLength = 2000;  // UTF-16 code units
constexpr std::array<std::string_view, 5> kActions = {"list", "create", "inspect", "attach",
                                                      "read"};

std::string requestsPath(const std::string& accountId) {
  return "ostrel/v2/accounts/" + accountId + "/hostFolderRequests";
}

void requireMap(const Value& payload) {
  if (!payload.is_object()) throw CallableError("invalid-argument", "The request must be a map.");
}

// A text of the payload, or null; another type is refused.
Value optionalText(const Value& payload, std::string_view key) {
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return Value(nullptr);
  if (!it->is_string()) {
    throw CallableError("invalid-argument", "\"" + std::string(key) + "\" is missing or invalid.");
  }
  return *it;
}

// A folder on another device: absolute, without NUL, of a sane length.
Value folderPath(const Value& payload) {
  Value path = optionalText(payload, "path");
  if (path.is_null()) return path;
  const std::string& text = path.get_ref<const std::string&>();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos ||
      text.size() > kMaximumPathLength) {
    throw CallableError("invalid-argument", "\"path\" must be an absolute folder path.");
  }
  return path;
}

// One name inside one folder: never a path of its own.
bool safeSegment(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= kMaximumNameLength;
}

Value segment(const Value& payload, std::string_view key, bool required) {
  Value name = optionalText(payload, key);
  if (name.is_null() && !required) return name;
  if (name.is_null() || !safeSegment(name.get_ref<const std::string&>())) {
    throw CallableError("invalid-argument",
                        "\"" + std::string(key) + "\" must be a single folder name.");
  }
  return name;
}

struct Host {
  std::string id;
  std::string displayName;
  std::string sessionId;
};

// The account's Macs that run a registered launch now, by name.
std::vector<Host> hostsOf(ServerContext& context, const std::string& accountId) {
  std::vector<Host> hosts;
  const Query devices(CollectionReference("ostrel/v2/accounts/" + accountId + "/devices"));
  for (const StoredDocument& stored : context.query(devices)) {
    if (!stored.data) continue;
    const Value device = toValue(*stored.data);
    const auto text = [&device](const char* key) {
      const auto it = device.find(key);
      return it != device.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("status") != "active" || text("activeSessionId").empty()) continue;
    const std::string id = stored.path.substr(stored.path.rfind('/') + 1);
    const std::string name = text("displayName");
    hosts.push_back(Host{id, name.empty() ? id : name, text("activeSessionId")});
  }
  std::sort(hosts.begin(), hosts.end(), [](const Host& a, const Host& b) {
    return std::tie(a.displayName, a.id) < std::tie(b.displayName, b.id);
  });
  return hosts;
}

QCoro::Task<Value> requestHostFolderOperation(ServerContext& context, Value payload) {
  requireMap(payload);
  const std::string accountId = context.requireAccount();
  const std::string organizationId = requiredIdentifier(payload, "organizationId");
  requireActiveMember(context, organizationId);
  const Value actionValue = optionalText(payload, "action");
  const std::string action = actionValue.is_null() ? std::string() : actionValue.get<std::string>();
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    throw CallableError("invalid-argument", "\"action\" is missing or invalid.");
  }
  const bool needsRepository = action == "attach" || action == "read";
  Value request{
      {"state", "pending"},
      {"action", action},
      {"path", folderPath(payload)},
      {"afterName", optionalText(payload, "afterName")},
      {"folderName", segment(payload, "folderName", action == "create")},
      {"projectRootPath", optionalText(payload, "projectRootPath")},
      {"organizationId", organizationId},
      {"repositoryId",
       needsRepository ? Value(requiredIdentifier(payload, "repositoryId")) : Value(nullptr)},
  };
  const Value afterName = request["afterName"];
  if (afterName.is_string() &&
      afterName.get_ref<const std::string&>().find('\0') != std::string::npos) {
    throw CallableError("invalid-argument", "\"afterName\" is missing or invalid.");
  }

  const std::vector<Host> hosts = hostsOf(context, accountId);
  const std::string wanted = optionalPayloadText(payload, "hostId");
  const auto chosen = std::find_if(hosts.begin(), hosts.end(), [&wanted](const Host& host) {
    return wanted.empty() || host.id == wanted;
  });
  if (chosen == hosts.end()) {
    throw CallableError("failed-precondition", wanted.empty()
                                                   ? "No Mac of this account is hosting now."
                                                   : "That Mac is not hosting now.");
  }
  const Instant now = context.clock().now();
  const std::string requestId = uuidV4();
  request["hostId"] = chosen->id;
  request["hostSessionId"] = chosen->sessionId;
  request["expiresAtMillis"] = (now + kRequestLifetime).millisecondsSinceEpoch();
  request["requestedAtIso8601"] = now.toIso8601();
  context.set(requestsPath(accountId) + "/" + requestId, documentDataFromValue(request));

  Value offered = Value::array();
  for (const Host& host : hosts) {
    offered.push_back(Value{{"id", host.id}, {"displayName", host.displayName}});
  }
  co_return Value{{"requestId", requestId},
                  {"hostId", chosen->id},
                  {"hostDisplayName", chosen->displayName},
                  {"hosts", std::move(offered)}};
}

QCoro::Task<Value> completeHostFolderOperation(ServerContext& context, Value payload) {
  requireMap(payload);
  const AuthenticatedHost host = requireRegisteredHost(context, payload, "hostSessionId");
  const std::string requestId = requiredIdentifier(payload, "requestId");
  const std::string path = requestsPath(host.accountId) + "/" + requestId;
  const std::optional<DocumentData> stored = context.get(path);
  if (!stored) throw CallableError("not-found", "The folder request no longer exists.");
  const Value request = toValue(*stored);
  if (request.value("hostId", "") != host.hostId ||
      request.value("hostSessionId", "") != host.sessionId) {
    throw CallableError("permission-denied", "The folder request is addressed to another Mac.");
  }
  if (request.value("state", "") != "pending") {
    throw CallableError("failed-precondition", "The folder request was already answered.");
  }
  const Value failure = optionalText(payload, "failure");
  const auto result = payload.find("result");
  const bool answered = result != payload.end() && result->is_object();
  if (failure.is_null() && !answered) {
    throw CallableError("invalid-argument", "A completion carries a result or a failure.");
  }
  Value updated = request;
  updated["completedAtIso8601"] = context.clock().now().toIso8601();
  if (!failure.is_null()) {
    updated["state"] = "failed";
    updated["failure"] =
        text::utf16Prefix(failure.get_ref<const std::string&>(), kMaximumFailureLength);
    updated["result"] = nullptr;
  } else {
    updated["state"] = "completed";
    updated["result"] = *result;
    updated["failure"] = nullptr;
  }
  context.set(path, documentDataFromValue(updated));
  co_return Value{{"requestId", requestId}, {"state", updated["state"]}};
}

}  // namespace

FunctionModule hostFolderFunctions() {
  return [](FunctionRegistry& registry) {
    registry.addCallable("requestHostFolderOperation", &requestHostFolderOperation);
    registry.addCallable("completeHostFolderOperation", &completeHostFolderOperation);
  };
}

}  // namespace trevix
