/*
 * Brings a Mac from unknown to hosting and keeps its device document current. enrollHost ties the
 * installation's proof digest to the account, registerHost makes one launch the active session,
 * and heartbeatHost refreshes that session's state. The calls must come in this order, because
 * each later one is checked against what the earlier one stored. Minting a repository token relies
 * on the same registered session and on project membership before it turns to the code host
 * client.
 */
#include "backend/embedded/server/functions/host_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/host_callables.h"
#include "backend/contract/repository_token_callables.h"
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

constexpr const char* kServiceRevision = "embedded-1";

Value hostTextOrNull(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// Can be repeated with the same proof: existing documents are left untouched and the answer is the
// same. Neither check nor write involves a session, so an enrolled Mac still has to register its
// launch.
contract::EnrollHost::Answer enrollHost(ServerContext& context,
                                        contract::EnrollHost::Request request) {
  const std::string& accountId = context.requireAccount();
  const std::string& hostId = request.installation.hostId;
  const std::string digest = hostProofDigest(request.installation.hostProof);
  const std::string now = context.clock().now().toIso8601();

  const std::string enrollmentPath = hostEnrollmentPath(accountId, hostId);
  if (const auto enrollment = context.get(enrollmentPath)) {
    // The first proof of an installation is its proof for good: another one is someone else.
    if (!sameDigest(toValue(*enrollment).value("proofDigest", std::string()), digest)) {
      throw CallableError(std::string(backend_code::kPermissionDenied),
                          "This Mac's host proof was not accepted.");
    }
  } else {
    // Only the digest is stored, not the proof, so the installation has to keep the proof itself
    // and send it again with later calls.
    context.set(enrollmentPath, documentDataFromValue(Value{
                                    {"hostId", hostId},
                                    {"proofDigest", digest},
                                    {"enrolledAtIso8601", now},
                                }));
  }
  const std::string devicePath = hostDevicePath(accountId, hostId);
  // The device document is created only when missing. Writing it on each enrolment would put the
  // status back to "enrolled" and drop the active session, cutting off a running launch.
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
  return contract::EnrollHost::Answer{.enrolled = true, .hostId = hostId};
}

contract::RegisterHost::Answer registerHost(ServerContext& context,
                                            contract::RegisterHost::Request request) {
  // Only enrolment is required here: the session check would refuse a new launch, since its id is
  // not in the device document until this function has stored it.
  AuthenticatedHost host = requireEnrolledHost(context, request.launch.installation());
  const std::string& sessionId = request.launch.sessionId;
  const Instant now = context.clock().now();

  // Builds on the stored document, so fields not set below, such as "createdAtIso8601", survive.
  // Only `device` is moved out of `host`; its ids are still used further down.
  Value device = std::move(host.device);
  device["id"] = host.hostId;
  device["accountId"] = host.accountId;
  // One live session per host: this launch replaces whichever registered before it.
  device["status"] = "active";
  // From this write on, calls from the earlier launch fail the session check: with A stored and B
  // registering, A's next heartbeat is refused.
  device["activeSessionId"] = sessionId;
  // The host document's reader takes these two as texts, never null.
  device["displayName"] = request.displayName;
  device["platform"] = request.platform;
  // An optional text that was not sent overwrites the stored one with null, so a launch does not
  // inherit an old version or channel. Capabilities differ: when absent, the stored ones stay.
  device["deviceFamily"] = hostTextOrNull(request.deviceFamily);
  device["osVersion"] = hostTextOrNull(request.osVersion);
  device["architecture"] = hostTextOrNull(request.architecture);
  device["appVersion"] = hostTextOrNull(request.appVersion);
  device["appBuildNumber"] = hostTextOrNull(request.appBuildNumber);
  device["updateChannel"] = hostTextOrNull(request.updateChannel);
  device["sessionEligible"] = request.sessionEligible;
  device["sessionIneligibilityReason"] = hostTextOrNull(request.sessionIneligibilityReason);
  if (request.capabilities) device["capabilities"] = std::move(*request.capabilities);
  device["lastSeenAtIso8601"] = now.toIso8601();
  device["registeredAtIso8601"] = now.toIso8601();
  device["updatedAtIso8601"] = now.toIso8601();
  context.set(hostDevicePath(host.accountId, host.hostId), documentDataFromValue(device));
  // Noted here because requireEnrolledHost does not do it, and only after the write that makes
  // this session the registered one.
  context.noteProvenHostSession(host.accountId, host.hostId, sessionId);

  return contract::RegisterHost::Answer{.hostId = host.hostId,
                                        .sessionId = sessionId,
                                        .accountId = host.accountId,
                                        .registeredAt = now,
                                        .serviceRevision = kServiceRevision};
}

contract::HeartbeatHost::Answer heartbeatHost(ServerContext& context,
                                              contract::HeartbeatHost::Request request) {
  // A replaced launch is refused before anything is written, so it cannot refresh the device
  // document of its successor.
  AuthenticatedHost host = requireRegisteredHost(context, request.launch);
  const Instant now = context.clock().now();
  Value device = std::move(host.device);
  device["sessionEligible"] = request.sessionEligible;
  // A heartbeat without a reason clears the one stored before. Names, versions and the
  // registration time are left as registerHost set them.
  device["sessionIneligibilityReason"] = hostTextOrNull(request.sessionIneligibilityReason);
  if (request.capabilities) device["capabilities"] = std::move(*request.capabilities);
  device["lastSeenAtIso8601"] = now.toIso8601();
  device["updatedAtIso8601"] = now.toIso8601();
  context.set(hostDevicePath(host.accountId, host.hostId), documentDataFromValue(device));
  return contract::HeartbeatHost::Answer{
      .hostId = host.hostId, .sessionId = host.sessionId, .lastSeenAt = now};
}

// A short-lived token of the code host's app for one repository of the caller's project. The
// caller is checked first, so a refusal tells nothing to a stranger; with no code host configured
// there is no app to mint with: a clear refusal, never a made-up token.
QCoro::Task<contract::MintGitHubInstallationToken::Answer> mintGitHubInstallationToken(
    ServerContext& context, contract::MintGitHubInstallationToken::Request request,
    std::shared_ptr<CodeHostClient> codeHost) {
  // The checks that need a caller come first: active member, registered host, then membership of
  // the project under the host's account. Only after them does a missing code host or a wrong
  // repository show in the answer.
  requireActiveMember(context, request.organizationId);
  const AuthenticatedHost caller = requireRegisteredHost(context, request.launch);
  requireProjectMembership(context, request.organizationId, request.projectId, caller.accountId);
  CodeHostClient& host = code_host::requireCodeHost(codeHost, "mint a repository token");
  const code_host::ConnectedRepository repository =
      code_host::connectedRepository(context, request.organizationId, request.projectId);
  // The id that was sent only confirms the project's own repository. With repository A connected
  // to the project, a request for B is refused, and the provider ids used below come from the
  // stored connection, not from the request.
  if (repository.repositoryId != request.repositoryId) {
    throw CallableError("failed-precondition", "The repository is not the project's.");
  }
  auto minting = host.createInstallationAccessToken(repository.installationId,
                                                    repository.providerRepositoryId);
  // The function may suspend here. `request` and `codeHost` are taken by value and so live in the
  // coroutine's frame, which keeps the client alive until the token arrives. `context` is only a
  // reference, and it is not used after this point.
  CodeHostInstallationToken token = co_await std::move(minting);
  co_return contract::MintGitHubInstallationToken::Answer{
      .repositoryId = request.repositoryId,
      .token = std::move(token.token),
      .expiresAtIso8601 = std::move(token.expiresAtIso8601),
      .organizationId = request.organizationId,
      .projectId = request.projectId,
      .providerRepositoryId = repository.providerRepositoryId,
      .providerInstallationId = repository.installationId,
      .permissions = std::move(token.permissions),
      .repositorySelection = std::move(token.repositorySelection)};
}

}  // namespace

FunctionModule hostFunctions() {
  return [](FunctionRegistry& registry) {
    // Signed in first: a stranger learns nothing from how a payload is refused.
    const CallableOptions signedIn{.signedIn = true};
    registry.addCallable<contract::EnrollHost>(&enrollHost, signedIn);
    registry.addCallable<contract::RegisterHost>(&registerHost, signedIn);
    registry.addCallable<contract::HeartbeatHost>(&heartbeatHost, signedIn);
    // The client is captured when the family is registered, so later calls share that one. The
    // wrapper is a plain function that returns the coroutine's task; it passes the request and the
    // shared pointer by value, so the task does not depend on the wrapper's own parameters or
    // capture for them.
    registry.addCallable<contract::MintGitHubInstallationToken>(
        [codeHost = registry.environment().codeHost](
            ServerContext& context, contract::MintGitHubInstallationToken::Request request) {
          return mintGitHubInstallationToken(context, std::move(request), codeHost);
        },
        signedIn);
  };
}

}  // namespace trevix
