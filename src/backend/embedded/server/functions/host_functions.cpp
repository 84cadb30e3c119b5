#include "backend/embedded/server/functions/host_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/server/code_host/code_host_client.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/code_host_delivery.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/text.h"

#include <memory>
#include <utility>

namespace trevix {

namespace {

constexpr std::size_t kMaximumTextLength = 200;  // UTF-16 code units
constexpr const char* kServiceRevision = "embedded-1";

// A short text of the payload for the host document: trimmed, null when absent or blank.
Value shortText(const Value& payload, std::string_view key) {
  std::string value = optionalPayloadText(payload, key);
  if (text::utf16Length(value) > kMaximumTextLength) {
    throw CallableError("invalid-argument", "\"" + std::string(key) + "\" is too long.");
  }
  return value.empty() ? Value(nullptr) : Value(std::move(value));
}

bool requiredFlag(const Value& payload, std::string_view key) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) {
    throw CallableError("invalid-argument", "\"" + std::string(key) + "\" is missing or invalid.");
  }
  return it->get<bool>();
}

// The capabilities map as sent (absent when not given); any other type is refused.
std::optional<Value> capabilitiesOf(const Value& payload) {
  const auto it = payload.find("capabilities");
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    throw CallableError("invalid-argument", "\"capabilities\" is missing or invalid.");
  }
  return *it;
}

void requireMap(const Value& payload) {
  if (!payload.is_object()) throw CallableError("invalid-argument", "The request must be a map.");
}

QCoro::Task<Value> enrollHost(ServerContext& context, Value payload) {
  requireMap(payload);
  const std::string& accountId = context.requireAccount();
  const std::string hostId = requiredIdentifier(payload, "hostId");
  const std::string digest = hostProofDigest(requiredHostProof(payload));
  const std::string now = context.clock().now().toIso8601();

  const std::string enrollmentPath = hostEnrollmentPath(accountId, hostId);
  if (const auto enrollment = context.get(enrollmentPath)) {
    // The first proof of an installation is its proof for good: another one is someone else.
    if (!sameDigest(toValue(*enrollment).value("proofDigest", std::string()), digest)) {
      throw CallableError("permission-denied", "This Mac's host proof was not accepted.");
    }
  } else {
    context.set(enrollmentPath, documentDataFromValue(Value{
                                    {"hostId", hostId},
                                    {"proofDigest", digest},
                                    {"enrolledAtIso8601", now},
                                }));
  }
  const std::string devicePath = hostDevicePath(accountId, hostId);
  if (!context.get(devicePath)) {
    context.set(devicePath, documentDataFromValue(Value{
                                {"id", hostId},
                                {"accountId", accountId},
                                {"status", "enrolled"},
                                {"displayName", ""},
                                {"platform", ""},
                                {"lastSeenAtIso8601", now},
                                {"createdAtIso8601", now},
                                {"updatedAtIso8601", now},
                            }));
  }
  co_return Value{{"enrolled", true}, {"hostId", hostId}};
}

QCoro::Task<Value> registerHost(ServerContext& context, Value payload) {
  requireMap(payload);
  AuthenticatedHost host = requireEnrolledHost(context, payload);
  const std::string sessionId = requiredIdentifier(payload, "sessionId");
  const std::string now = context.clock().now().toIso8601();

  Value device = std::move(host.device);
  device["id"] = host.hostId;
  device["accountId"] = host.accountId;
  // One live session per host: this launch replaces whichever registered before it.
  device["status"] = "active";
  device["activeSessionId"] = sessionId;
  // The host document's reader takes these two as texts, never null.
  for (const char* key : {"displayName", "platform"}) {
    Value given = shortText(payload, key);
    device[key] = given.is_null() ? Value("") : std::move(given);
  }
  device["deviceFamily"] = shortText(payload, "deviceFamily");
  device["osVersion"] = shortText(payload, "osVersion");
  device["architecture"] = shortText(payload, "architecture");
  device["appVersion"] = shortText(payload, "appVersion");
  device["appBuildNumber"] = shortText(payload, "appBuildNumber");
  device["updateChannel"] = shortText(payload, "updateChannel");
  device["sessionEligible"] = requiredFlag(payload, "sessionEligible");
  device["sessionIneligibilityReason"] = shortText(payload, "sessionIneligibilityReason");
  if (std::optional<Value> capabilities = capabilitiesOf(payload)) {
    device["capabilities"] = std::move(*capabilities);
  }
  device["lastSeenAtIso8601"] = now;
  device["registeredAtIso8601"] = now;
  device["updatedAtIso8601"] = now;
  context.set(hostDevicePath(host.accountId, host.hostId), documentDataFromValue(device));

  co_return Value{{"hostId", host.hostId},
                  {"sessionId", sessionId},
                  {"accountId", host.accountId},
                  {"registeredAtIso8601", now},
                  {"serviceRevision", kServiceRevision}};
}

QCoro::Task<Value> heartbeatHost(ServerContext& context, Value payload) {
  requireMap(payload);
  AuthenticatedHost host = requireRegisteredHost(context, payload);
  const std::string now = context.clock().now().toIso8601();
  Value device = std::move(host.device);
  device["sessionEligible"] = requiredFlag(payload, "sessionEligible");
  device["sessionIneligibilityReason"] = shortText(payload, "sessionIneligibilityReason");
  if (std::optional<Value> capabilities = capabilitiesOf(payload)) {
    device["capabilities"] = std::move(*capabilities);
  }
  device["lastSeenAtIso8601"] = now;
  device["updatedAtIso8601"] = now;
  context.set(hostDevicePath(host.accountId, host.hostId), documentDataFromValue(device));
  co_return Value{
      {"hostId", host.hostId}, {"sessionId", host.sessionId}, {"lastSeenAtIso8601", now}};
}

// A short-lived token of the code host's app for one repository of the caller's project. The
// caller is checked first, so a refusal tells nothing to a stranger; with no code host configured
// there is no app to mint with: a clear refusal, never a made-up token.
QCoro::Task<Value> mintGitHubInstallationToken(ServerContext& context, Value payload,
                                               std::shared_ptr<CodeHostClient> codeHost) {
  requireMap(payload);
  const std::string organizationId = requiredIdentifier(payload, "organizationId");
  const std::string projectId = requiredIdentifier(payload, "projectId");
  const std::string repositoryId = requiredIdentifier(payload, "repositoryId");
  requireActiveMember(context, organizationId);
  requireRegisteredHost(context, payload, "hostSessionId");
  CodeHostClient& host = code_host::requireCodeHost(codeHost, "mint a repository token");
  const code_host::ConnectedRepository repository =
      code_host::connectedRepository(context, organizationId, projectId);
  if (repository.repositoryId != repositoryId) {
    throw CallableError("failed-precondition", "The repository is not the project's.");
  }
  auto minting = host.createInstallationAccessToken(repository.installationId,
                                                    repository.providerRepositoryId);
  CodeHostInstallationToken token = co_await std::move(minting);
  co_return Value{{"organizationId", organizationId},
                  {"projectId", projectId},
                  {"repositoryId", repositoryId},
                  {"providerRepositoryId", repository.providerRepositoryId},
                  {"providerInstallationId", repository.installationId},
                  {"token", std::move(token.token)},
                  {"expiresAtIso8601", std::move(token.expiresAtIso8601)},
                  {"permissions", std::move(token.permissions)},
                  {"repositorySelection", std::move(token.repositorySelection)}};
}

}  // namespace

FunctionModule hostFunctions() {
  return [](FunctionRegistry& registry) {
    registry.addCallable("enrollHost", &enrollHost);
    registry.addCallable("registerHost", &registerHost);
    registry.addCallable("heartbeatHost", &heartbeatHost);
    registry.addCallable(
        "mintGitHubInstallationToken",
        [codeHost = registry.environment().codeHost](ServerContext& context, Value payload) {
          return mintGitHubInstallationToken(context, std::move(payload), codeHost);
        });
  };
}

}  // namespace trevix
