#include "gateway/host/rivu_host_gateway_impl.h"

#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "base/text.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "models/rivu_run_handoff.h"
#include "platform/host/rivu_host_identity_service.h"
#include "platform/host/rivu_host_install_identity_store.h"
#include "platform/host/rivu_identifier_generator.h"

#include <QtCore/qsystemdetection.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kEnrollmentNotConfirmed =
    "The Mac installation enrollment was not confirmed.";

[[noreturn]] void incomplete(const std::string& operation) {
  throw RivuHostGatewayException("data-loss", operation,
                                 std::string(RivuHostGatewayImpl::kIncompleteResponse));
}

// The answer's values by the shared rules; every miss is "data-loss" under the operation.
class HostAnswer {
 public:
  HostAnswer(const Value& map, std::string operation)
      : m_map(map), m_operation(std::move(operation)) {}

  const Value* find(std::string_view key) const {
    const auto it = m_map.find(key);
    return it == m_map.end() || it->is_null() ? nullptr : &*it;
  }
  // A string of at least one character, not trimmed.
  std::string requiredString(std::string_view key) const {
    const Value* value = find(key);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) fail();
    return value->get<std::string>();
  }
  Instant requiredDate(std::string_view key) const {
    const std::optional<Instant> date = optionalDate(key);
    if (!date) fail();
    return *date;
  }
  // A number truncated to an integer of zero or more.
  std::int64_t requiredInteger(std::string_view key) const {
    const Value* value = find(key);
    if (!value || !value->is_number()) fail();
    if (value->is_number_integer()) {
      const std::int64_t integer = value->get<std::int64_t>();
      if (integer < 0) fail();
      return integer;
    }
    const double truncated = std::trunc(value->get<double>());
    if (!std::isfinite(truncated) || truncated < 0 || truncated > 9.0e18) fail();
    return static_cast<std::int64_t>(truncated);
  }
  std::int64_t requiredPositiveInteger(std::string_view key) const {
    const std::int64_t integer = requiredInteger(key);
    if (integer <= 0) fail();
    return integer;
  }
  // A number truncated toward zero, or absent; another type is incomplete.
  std::optional<std::int64_t> optionalNumber(std::string_view key) const {
    const Value* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_number()) fail();
    if (value->is_number_integer()) return value->get<std::int64_t>();
    const double truncated = std::trunc(value->get<double>());
    if (!std::isfinite(truncated) || std::fabs(truncated) > 9.0e18) fail();
    return static_cast<std::int64_t>(truncated);
  }
  // A present date must parse.
  std::optional<Instant> optionalStrictDate(std::string_view key) const {
    if (!find(key)) return std::nullopt;
    return requiredDate(key);
  }
  std::optional<Instant> optionalDate(std::string_view key) const {
    const Value* value = find(key);
    if (!value || !value->is_string()) return std::nullopt;
    return parseIso8601(value->get_ref<const std::string&>());
  }
  // A string, or absent; another type is incomplete.
  std::optional<std::string> optionalString(std::string_view key) const {
    const Value* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_string()) fail();
    return value->get<std::string>();
  }
  // A boolean, absent reading false; another type is incomplete.
  bool flag(std::string_view key) const {
    const Value* value = find(key);
    if (!value) return false;
    if (!value->is_boolean()) fail();
    return value->get<bool>();
  }
  std::optional<bool> optionalFlag(std::string_view key) const {
    if (!find(key)) return std::nullopt;
    return flag(key);
  }
  // By exact name; any other value reads absent.
  std::optional<RivuRunControlAction> controlRequest() const {
    const Value* value = find("controlRequest");
    if (!value || !value->is_string()) return std::nullopt;
    return enumFromName<RivuRunControlAction>(value->get_ref<const std::string&>());
  }

  [[noreturn]] void fail() const { incomplete(m_operation); }

 private:
  const Value& m_map;
  std::string m_operation;
};

// The launch's own fields, in the order every host payload starts with.
Value hostPayload(const RivuHostLaunchIdentity& identity) {
  Value payload = Value::object();
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = identity.hostProof();
  return payload;
}

// A lease travels only with the launch that claimed it.
Value leasePayload(const RivuHostLaunchIdentity& identity, const RivuRunLease& lease) {
  if (lease.hostId != identity.hostId() || lease.sessionId != identity.sessionId()) {
    throw RivuHostGatewayException("lease-session-mismatch", "validate-run-lease",
                                   "This work belongs to another Mac session.");
  }
  Value payload = Value::object();
  payload["organizationId"] = lease.organizationId;
  payload["runId"] = lease.runId;
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = identity.hostProof();
  payload["leaseToken"] = lease.leaseToken;
  payload["fence"] = lease.fence;
  return payload;
}

Value optionalText(const std::optional<std::string>& value) {
  return value ? Value(*value) : Value(nullptr);
}

void addWhenGiven(Value& payload, const char* key, const std::optional<std::string>& value) {
  if (value) payload[key] = *value;
}

// The callable's answer as a map. A backend refusal becomes RivuHostGatewayException with its
// code and trimmed message (or the fallback sentence); other errors pass unchanged.
QCoro::Task<Value> invoke(std::shared_ptr<CallableFunctions> functions, std::string name,
                          std::string operation, Value payload) {
  std::exception_ptr failure;
  Value data;
  try {
    QCoro::Task<Value> calling =
        functions->call(std::move(name), std::move(payload), CallOptions{});
    data = co_await std::move(calling);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const CallableError& error) {
      std::string reason = text::trim(error.message());
      if (reason.empty()) reason = RivuHostGatewayImpl::messageFor(error.code(), operation);
      throw RivuHostGatewayException(error.code(), operation, std::move(reason), failure);
    }
  }
  if (!data.is_object()) incomplete(operation);
  co_return data;
}

RivuRunLease decodeClaim(const Value& answer) {
  const HostAnswer a(answer, "claim-run");
  const Value* state = a.find("state");
  const Value* reasonCode = a.find("reasonRivu");
  if (state && state->is_string() && (*state == "planned" || *state == "errors") && reasonCode &&
      reasonCode->is_string() &&
      (*reasonCode == "ticket_provider_unavailable" || *reasonCode == "ticket_start_expired")) {
    const Value* reason = a.find("reason");
    if (!reason || !reason->is_string()) a.fail();
    throw RivuHostGatewayException(reasonCode->get<std::string>(), "claim-run",
                                   reason->get<std::string>());
  }
  return RivuRunLease{
      .organizationId = a.requiredString("organizationId"),
      .projectId = a.requiredString("projectId"),
      .runId = a.requiredString("runId"),
      .ticketId = a.requiredString("ticketId"),
      .hostId = a.requiredString("hostId"),
      .sessionId = a.requiredString("sessionId"),
      .leaseToken = a.requiredString("leaseToken"),
      .fence = a.requiredInteger("fence"),
      .expiresAt = a.requiredDate("leaseExpiresAtIso8601"),
      .phase = a.requiredString("phase"),
      .isIdempotent = a.flag("idempotent"),
      .sessionBoundLease = a.flag("sessionBoundLease"),
      .controlRequest = a.controlRequest(),
      .controlRequestedAt = a.optionalDate("controlRequestedAtIso8601"),
      .steeringInstructionId = a.optionalString("steeringInstructionId"),
      .steeringInstruction = a.optionalString("steeringInstruction"),
      .steeringProvider = a.optionalString("steeringProvider"),
      .agentBackend = a.optionalString("agentBackend"),
      .mergeWhenReady = a.flag("mergeWhenReady"),
  };
}

// The renewed lease: the answer's expiry, phase, flags, control request and steering over the
// lease that was renewed; identifiers, token, fence and agent backend stay those of the claim.
RivuRunLease applyRenewal(const RivuRunLease& lease, const Value& answer) {
  const HostAnswer a(answer, "renew-run-lease");
  RivuRunLeaseChanges changes{
      .expiresAt = a.requiredDate("leaseExpiresAtIso8601"),
      .phase = a.requiredString("phase"),
      .isIdempotent = false,
      .sessionBoundLease = a.flag("sessionBoundLease"),
      .mergeWhenReady = a.flag("mergeWhenReady"),
  };
  if (const std::optional<RivuRunControlAction> control = a.controlRequest()) {
    changes.controlRequest = control;
    changes.controlRequestedAt = a.optionalDate("controlRequestedAtIso8601");
  } else {
    changes.clearControlRequest = true;
  }
  const Value* steeringId = a.find("steeringInstructionId");
  if (!steeringId || !steeringId->is_string()) {
    changes.clearSteeringInstruction = true;
  } else {
    changes.steeringInstructionId = steeringId->get<std::string>();
    changes.steeringInstruction = a.optionalString("steeringInstruction");
    changes.steeringProvider = a.optionalString("steeringProvider");
  }
  return lease.copyWith(changes);
}

RivuRunTerminalResult decodeTerminal(const Value& answer, const std::string& operation,
                                     std::string_view timeKey) {
  const HostAnswer a(answer, operation);
  return RivuRunTerminalResult{
      .runId = a.requiredString("runId"),
      .ticketId = a.requiredString("ticketId"),
      .phase = a.requiredString("phase"),
      .state = a.requiredString("state"),
      .terminalAt = a.requiredDate(timeKey),
      .idempotent = a.optionalFlag("idempotent"),
      .integratedRevision = a.optionalString("integratedRevision"),
      .completionCleanupId = a.optionalString("completionCleanupId"),
      .completionCleanupState = a.optionalString("completionCleanupState"),
  };
}

Value completionPayload(const RivuHostLaunchIdentity& identity, const RivuRunLease& lease,
                        const RivuRunCompletion& completion) {
  Value payload = leasePayload(identity, lease);
  payload["integratedRevision"] = completion.integratedRevision;
  payload["mergeRecordId"] = optionalText(completion.mergeRecordId);
  payload["mainLaneRevision"] = optionalText(completion.mainLaneRevision);
  Value receipts = Value::array();
  for (const Value& receipt : completion.deliveryReceipts) receipts.push_back(receipt);
  payload["deliveryReceipts"] = std::move(receipts);
  payload["completionCleanupContext"] = completion.completionCleanupContext
                                            ? completion.completionCleanupContext->toMap()
                                            : Value(nullptr);
  return payload;
}

// Both completions: the same payload under their own callable and label.
QCoro::Task<RivuRunTerminalResult> complete(std::shared_ptr<CallableFunctions> functions,
                                            RivuHostLaunchIdentity identity, RivuRunLease lease,
                                            RivuRunCompletion completion, std::string name,
                                            std::string operation) {
  Value payload = completionPayload(identity, lease, completion);
  QCoro::Task<Value> calling =
      invoke(std::move(functions), std::move(name), operation, std::move(payload));
  const Value answer = co_await std::move(calling);
  co_return decodeTerminal(answer, operation, "completedAtIso8601");
}

// A cleanup claim's payload: the launch, the key, then the given identifiers in order.
Value cleanupClaimPayload(
    const RivuHostLaunchIdentity& identity, const std::string& key,
    std::initializer_list<std::pair<const char*, const std::optional<std::string>*>> given) {
  Value payload = hostPayload(identity);
  payload["idempotencyKey"] = key;
  for (const auto& [name, value] : given) addWhenGiven(payload, name, *value);
  return payload;
}

// What both cleanup completions send after the cleanup's identifiers.
void appendRetirement(Value& payload, const RivuHostLaunchIdentity& identity,
                      const std::string& leaseToken, std::int64_t fence,
                      const RivuRetiredCandidate& retired) {
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = identity.hostProof();
  payload["leaseToken"] = leaseToken;
  payload["fence"] = fence;
  payload["candidateLaneRetired"] = true;
  payload["retiredCandidateBranch"] = retired.branch;
  payload["retiredCandidateRevision"] = retired.revision;
}

Value textList(const std::vector<std::string>& items) {
  Value list = Value::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

constexpr const char* kReviewName = "review";
constexpr const char* kMergeAuthorizedName = "mergeAuthorized";

RivuCandidateDeliveryDisposition decodeDisposition(const HostAnswer& a) {
  const Value* value = a.find("disposition");
  if (value && value->is_string() &&
      text::trim(value->get_ref<const std::string&>()) == kMergeAuthorizedName) {
    return RivuCandidateDeliveryDisposition::mergeAuthorized;
  }
  return RivuCandidateDeliveryDisposition::review;
}

RivuRunIntegrationResult decodeIntegration(const Value& answer) {
  const HostAnswer a(answer, "integrate-run-pull-request");
  const auto noSourceChange = answer.find("noSourceChange");
  const bool unchanged = noSourceChange != answer.end() && *noSourceChange == true;
  RivuRunIntegrationResult result{
      .runId = a.requiredString("runId"),
      .ticketId = a.requiredString("ticketId"),
      .candidateValidationId = a.requiredString("candidateValidationId"),
      .integrationVerificationId = a.requiredString("integrationVerificationId"),
      .mergeRecordId = a.requiredString("mergeRecordId"),
      .defaultBranchTipRecordId = a.requiredString("defaultBranchTipRecordId"),
      .noSourceChange = unchanged,
  };
  const Value* mergeMethod = a.find("mergeMethod");
  // A change without a source difference merges nothing and has no pull request.
  const bool mergedNothing =
      unchanged && mergeMethod && *mergeMethod == "unchanged" && !a.find("pullRequestNumber");
  if (!mergedNothing) result.pullRequestNumber = a.requiredPositiveInteger("pullRequestNumber");
  result.mergeMethod = a.requiredString("mergeMethod");
  result.mergeCommitSha = a.requiredString("mergeCommitSha");
  result.defaultBranch = a.requiredString("defaultBranch");
  result.defaultBranchRevision = a.requiredString("defaultBranchRevision");
  result.mergedAt = a.requiredDate("mergedAtIso8601");
  result.idempotent = a.flag("idempotent");
  return result;
}

bool matchesWhenGiven(const std::optional<std::string>& given, const std::string& actual) {
  return !given || *given == actual;
}

bool available(const Value& answer) {
  const auto it = answer.find("available");
  return it != answer.end() && *it == true;
}

// The payload of a local integration step: the lease, then the candidate and the revision.
Value localStepPayload(const RivuHostLaunchIdentity& identity, const RivuRunLease& lease,
                       const RivuLocalIntegrationStep& step) {
  Value payload = leasePayload(identity, lease);
  payload["candidateValidationId"] = step.validation.candidateValidationId;
  payload["currentDefaultBranchRevision"] = step.currentDefaultBranchRevision;
  payload["idempotencyKey"] = step.idempotencyKey;
  return payload;
}

RivuLocalIntegrationAuthorization decodeLocalAuthorization(const Value& answer) {
  const HostAnswer a(answer, "authorize-local-run-integration");
  return RivuLocalIntegrationAuthorization{
      .authorizationId = a.requiredString("authorizationId"),
      .runId = a.requiredString("runId"),
      .ticketId = a.requiredString("ticketId"),
      .repositoryId = a.requiredString("repositoryId"),
      .candidateValidationId = a.requiredString("candidateValidationId"),
      .checkpointId = a.requiredString("checkpointId"),
      .candidateRevision = a.requiredString("candidateRevision"),
      .candidateBaseRevision = a.requiredString("candidateBaseRevision"),
      .currentDefaultBranchRevision = a.requiredString("currentDefaultBranchRevision"),
      .defaultBranch = a.requiredString("defaultBranch"),
      .commitMessage = a.requiredString("commitMessage"),
      .commitTimestamp = a.requiredDate("commitTimestampIso8601"),
      .authorizedLeaseFence = a.requiredPositiveInteger("authorizedLeaseFence"),
      .recoveryScope = a.requiredString("recoveryScope"),
  };
}

RivuLocalIntegrationResult decodeLocalResult(const Value& answer) {
  const HostAnswer a(answer, "record-local-run-integration");
  return RivuLocalIntegrationResult{
      .runId = a.requiredString("runId"),
      .ticketId = a.requiredString("ticketId"),
      .candidateValidationId = a.requiredString("candidateValidationId"),
      .integrationVerificationId = a.requiredString("integrationVerificationId"),
      .mergeRecordId = a.requiredString("mergeRecordId"),
      .defaultBranchTipRecordId = a.requiredString("defaultBranchTipRecordId"),
      .mergeMethod = a.requiredString("mergeMethod"),
      .mergeCommitSha = a.requiredString("mergeCommitSha"),
      .defaultBranch = a.requiredString("defaultBranch"),
      .defaultBranchRevision = a.requiredString("defaultBranchRevision"),
      .mergedAt = a.requiredDate("mergedAtIso8601"),
      .recoveryScope = a.requiredString("recoveryScope"),
      .idempotent = a.flag("idempotent"),
  };
}

// A recovery answer by its rules, in their order: each rule has its own text.
RivuLocalIntegrationRecoveryResult decodeRecovery(
    const Value& answer, const RivuLocalIntegrationRecoveryIntent& intent) {
  constexpr const char* kOperation = "recover-local-run-integration";
  const HostAnswer a(answer, kOperation);
  const auto refuse = [](const char* message) {
    throw RivuHostGatewayException("data-loss", kOperation, message);
  };
  RivuLocalIntegrationRecoveryResult result;
  result.runId = a.requiredString("runId");
  result.authorizationId = a.requiredString("authorizationId");
  if (result.runId != intent.runId || result.authorizationId != intent.authorizationId) {
    refuse("Trevix Rivu received a mismatched local recovery response.");
  }
  const std::optional<RivuLocalIntegrationRecoveryDirective> directive =
      enumFromName<RivuLocalIntegrationRecoveryDirective>(a.requiredString("action"));
  if (!directive) refuse("Trevix Rivu received an invalid local recovery directive.");
  result.directive = *directive;
  const auto textOrAbsent = [&](const char* key) {
    const Value* value = a.find(key);
    if (value && !value->is_string()) {
      refuse("Trevix Rivu received incomplete local recovery authority.");
    }
    return value ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
  };
  result.resolution = textOrAbsent("resolution");
  result.mergeRecordId = textOrAbsent("mergeRecordId");
  result.completionCleanupId = textOrAbsent("completionCleanupId");
  result.completionCleanupState = textOrAbsent("completionCleanupState");
  result.expectedManagedRevision = a.requiredString("expectedManagedRevision");
  result.idempotent = a.flag("idempotent");
  return result;
}

Value recoveryPayload(const RivuHostLaunchIdentity& identity,
                      const RivuLocalIntegrationRecoveryRequest& request) {
  const RivuLocalIntegrationRecoveryIntent& intent = request.intent;
  Value payload = Value::object();
  payload["action"] = request.action;
  payload["organizationId"] = intent.organizationId;
  payload["projectId"] = intent.projectId;
  payload["repositoryId"] = intent.repositoryId;
  payload["runId"] = intent.runId;
  payload["ticketId"] = intent.ticketId;
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = identity.hostProof();
  payload["authorizationId"] = intent.authorizationId;
  payload["authorizationFence"] = intent.authorizationFence;
  payload["candidateValidationId"] = intent.candidateValidationId;
  payload["validationDigest"] = intent.validationDigest;
  payload["validatedAtIso8601"] = intent.validatedAt.toIso8601();
  payload["checkpointId"] = intent.checkpointId;
  payload["candidateRevision"] = intent.candidateRevision;
  payload["candidateBaseRevision"] = intent.candidateBaseRevision;
  payload["currentDefaultBranchRevision"] = intent.currentDefaultBranchRevision;
  payload["defaultBranch"] = intent.defaultBranch;
  payload["commitMessage"] = intent.commitMessage;
  payload["commitTimestampIso8601"] = intent.commitTimestamp.toIso8601();
  payload["integratedRevision"] = intent.integratedRevision;
  payload["validationStepKeys"] = textList(intent.validationStepKeys);
  payload["managedDefaultBranchRevision"] = optionalText(request.managedDefaultBranchRevision);
  if (request.action == "complete") {
    Value receipts = Value::array();
    for (const Value& receipt : request.deliveryReceipts) receipts.push_back(receipt);
    payload["deliveryReceipts"] = std::move(receipts);
  }
  if (request.completionCleanupContext) {
    payload["completionCleanupContext"] = request.completionCleanupContext->toMap();
  }
  payload["idempotencyKey"] = request.idempotencyKey;
  return payload;
}

}  // namespace

std::optional<std::string> RivuHostGatewayImpl::processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

RivuHostGatewayImpl::RivuHostGatewayImpl(
    std::shared_ptr<CallableFunctions> functions,
    std::shared_ptr<RivuHostInstallIdentityStore> identityStore, EnvironmentReader environment)
    : m_functions(std::move(functions)),
      m_identityStore(std::move(identityStore)),
      m_environment(std::move(environment)) {}

RivuHostGatewayImpl::~RivuHostGatewayImpl() = default;

std::string_view RivuHostGatewayImpl::messageFor(std::string_view code,
                                                 std::string_view operation) {
  if (code == "failed-precondition" && operation == "register-host") {
    return "Sign in again, then restart Trevix Rivu to enroll this Mac.";
  }
  if (code == "not-found" || code == "unimplemented") {
    return "The deployed Trevix Rivu service does not support this action yet. It is behind the "
           "app and needs to finish deploying.";
  }
  if (code == "unauthenticated") return "Sign in again to use this Mac as a host.";
  if (code == "permission-denied") {
    return "This Mac no longer has permission to work on that project.";
  }
  if (code == "failed-precondition") {
    return "This Mac is not ready for that work yet. Check its repository and provider.";
  }
  if (code == "aborted") {
    return "That work moved to another host or session. Trevix Rivu will refresh it.";
  }
  if (code == "resource-exhausted") {
    return "This host is at its current work limit. Try again shortly.";
  }
  if (code == "unavailable") return "Host coordination is temporarily unavailable.";
  return "Trevix Rivu could not coordinate this host action.";
}

std::string RivuHostGatewayImpl::claimIdempotencyKey(std::string_view sessionId,
                                                     std::string_view runId) {
  return text::utf16Prefix("claim:" + std::string(sessionId) + ":" + std::string(runId),
                           kMaximumClaimKeyLength);
}

std::string_view RivuHostGatewayImpl::hostPlatform() {
#ifdef Q_OS_MACOS
  return "macos";
#else
  return "linux";
#endif
}

std::string_view RivuHostGatewayImpl::hostDeviceFamily() {
#ifdef Q_OS_MACOS
  return "Mac";
#else
  return "Linux";
#endif
}

QCoro::Task<void> RivuHostGatewayImpl::enrollCurrentInstallation() {
  for (const char* variable :
       {"TREVIX_RIVU_AGENT_PREVIEW_SESSION", "TREVIX_RIVU_PREVIEW_RUNTIME"}) {
    const std::optional<std::string> value = m_environment(variable);
    // A preview process works for a host; it never enrolls one.
    if (value && !text::trim(*value).empty()) co_return;
  }
  auto functions = m_functions;
  auto store = m_identityStore;
  const RivuHostIdentityService identities(*store);
  QCoro::Task<std::string> resolvingId = identities.resolveInstallId();
  const std::string hostId = co_await std::move(resolvingId);
  QCoro::Task<std::string> resolvingProof =
      store->resolveProof(RivuIdentifierGenerator::hostProof());
  const std::string hostProof = co_await std::move(resolvingProof);

  Value payload = Value::object();
  payload["hostId"] = hostId;
  payload["hostProof"] = hostProof;
  QCoro::Task<Value> calling =
      invoke(std::move(functions), "enrollHost", "enroll-host", std::move(payload));
  const Value answer = co_await std::move(calling);
  const auto enrolled = answer.find("enrolled");
  const auto echoed = answer.find("hostId");
  if (enrolled == answer.end() || *enrolled != true || echoed == answer.end() ||
      *echoed != hostId) {
    throw RivuHostGatewayException("data-loss", "enroll-host",
                                   std::string(kEnrollmentNotConfirmed));
  }
}

QCoro::Task<RivuHostRegistration> RivuHostGatewayImpl::registerHost(
    RivuHostLaunchIdentity identity, RivuHostRegistrationDetails details) {
  auto functions = m_functions;
  Value payload = hostPayload(identity);
  payload["displayName"] = details.displayName;
  payload["platform"] = hostPlatform();
  payload["deviceFamily"] = hostDeviceFamily();
  payload["osVersion"] = optionalText(details.osVersion);
  payload["architecture"] = nullptr;
  payload["appVersion"] = optionalText(details.appVersion);
  payload["appBuildNumber"] = optionalText(details.appBuildNumber);
  payload["updateChannel"] = details.updateChannel;
  payload["sessionEligible"] = details.sessionEligible;
  payload["sessionIneligibilityReason"] = optionalText(details.sessionIneligibilityReason);
  payload["capabilities"] = details.capabilities.toMap();
  QCoro::Task<Value> calling =
      invoke(std::move(functions), "registerHost", "register-host", std::move(payload));
  const Value answer = co_await std::move(calling);
  const HostAnswer a(answer, "register-host");
  std::optional<std::string> revision;
  if (const Value* given = a.find("serviceRevision");
      given && given->is_string() && !text::trim(given->get_ref<const std::string&>()).empty()) {
    revision = given->get<std::string>();
  }
  co_return RivuHostRegistration{.hostId = a.requiredString("hostId"),
                                 .sessionId = a.requiredString("sessionId"),
                                 .accountId = a.requiredString("accountId"),
                                 .registeredAt = a.requiredDate("registeredAtIso8601"),
                                 .serviceRevision = std::move(revision)};
}

QCoro::Task<Instant> RivuHostGatewayImpl::heartbeatHost(RivuHostLaunchIdentity identity,
                                                        RivuHostHeartbeat heartbeat) {
  auto functions = m_functions;
  Value payload = hostPayload(identity);
  if (heartbeat.capabilities) payload["capabilities"] = heartbeat.capabilities->toMap();
  payload["sessionEligible"] = heartbeat.sessionEligible;
  payload["sessionIneligibilityReason"] = optionalText(heartbeat.sessionIneligibilityReason);
  QCoro::Task<Value> calling =
      invoke(std::move(functions), "heartbeatHost", "heartbeat-host", std::move(payload));
  const Value answer = co_await std::move(calling);
  co_return HostAnswer(answer, "heartbeat-host").requiredDate("lastSeenAtIso8601");
}

QCoro::Task<RivuRunLease> RivuHostGatewayImpl::claimRun(RivuHostLaunchIdentity identity,
                                                        RivuRunClaim claim) {
  auto functions = m_functions;
  Value payload = Value::object();
  payload["organizationId"] = claim.organizationId;
  payload["runId"] = claim.runId;
  payload["sessionBoundLease"] = true;
  addWhenGiven(payload, "agentBackend", claim.agentBackend);
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = identity.hostProof();
  payload["idempotencyKey"] = claim.idempotencyKey;
  QCoro::Task<Value> calling =
      invoke(std::move(functions), "claimRun", "claim-run", std::move(payload));
  const Value answer = co_await std::move(calling);
  co_return decodeClaim(answer);
}

QCoro::Task<RivuRunLease> RivuHostGatewayImpl::renewRunLease(RivuHostLaunchIdentity identity,
                                                             RivuRunLease lease,
                                                             RivuRunRenewal renewal) {
  auto functions = m_functions;
  Value payload = leasePayload(identity, lease);
  payload["sessionBoundLease"] = true;
  payload["phase"] = enumName(renewal.phase);
  payload["currentStep"] = renewal.currentStep;
  if (renewal.acknowledgedControlRequest) {
    payload["acknowledgedControlRequest"] = enumName(*renewal.acknowledgedControlRequest);
  }
  addWhenGiven(payload, "acknowledgedControlRequestedAtIso8601",
               renewal.acknowledgedControlRequestedAtIso8601);
  QCoro::Task<Value> calling =
      invoke(std::move(functions), "renewRunLease", "renew-run-lease", std::move(payload));
  const Value answer = co_await std::move(calling);
  co_return applyRenewal(lease, answer);
}

QCoro::Task<RivuRunRelease> RivuHostGatewayImpl::releaseRunLease(RivuHostLaunchIdentity identity,
                                                                 RivuRunLease lease,
                                                                 RivuRunLeaseRelease release) {
  auto functions = m_functions;
  Value payload = leasePayload(identity, lease);
  payload["reason"] = release.reason;
  payload["pauseRequested"] = release.pauseRequested;
  if (release.retainsLocalWork) payload["retainsLocalWork"] = true;
  addWhenGiven(payload, "providerUnavailableReason", release.providerUnavailableReason);
  addWhenGiven(payload, "nextAgentBackend", release.nextAgentBackend);
  addWhenGiven(payload, "deliveryBlockedReason", release.deliveryBlockedReason);
  QCoro::Task<Value> calling =
      invoke(std::move(functions), "releaseRunLease", "release-run-lease", std::move(payload));
  const Value answer = co_await std::move(calling);
  const HostAnswer a(answer, "release-run-lease");
  co_return RivuRunRelease{.runId = a.requiredString("runId"),
                           .phase = a.requiredString("phase"),
                           .recoveryScope = a.requiredString("recoveryScope"),
                           .releasedAt = a.requiredDate("releasedAtIso8601")};
}

QCoro::Task<RivuRunTerminalResult> RivuHostGatewayImpl::failRun(RivuHostLaunchIdentity identity,
                                                                RivuRunLease lease,
                                                                RivuRunFailure failure) {
  auto functions = m_functions;
  Value payload = leasePayload(identity, lease);
  payload["failureRivu"] = failure.failureCode;
  payload["failureMessage"] = failure.failureMessage;
  payload["cancelled"] = failure.cancelled;
  QCoro::Task<Value> calling =
      invoke(std::move(functions), "failRun", "fail-run", std::move(payload));
  const Value answer = co_await std::move(calling);
  co_return decodeTerminal(answer, "fail-run", "failedAtIso8601");
}

QCoro::Task<RivuRunTerminalResult> RivuHostGatewayImpl::completeRun(RivuHostLaunchIdentity identity,
                                                                    RivuRunLease lease,
                                                                    RivuRunCompletion completion) {
  return complete(m_functions, std::move(identity), std::move(lease), std::move(completion),
                  "completeRun", "complete-run");
}

QCoro::Task<RivuRunTerminalResult> RivuHostGatewayImpl::completeLocalRun(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCompletion completion) {
  return complete(m_functions, std::move(identity), std::move(lease), std::move(completion),
                  "completeLocalRun", "complete-local-run");
}

RivuCandidateReadiness RivuHostGatewayImpl::decodeReadiness(const Value& answer,
                                                            const std::string& operation) {
  const HostAnswer a(answer, operation);
  const auto policy = answer.find("mergePolicy");
  return RivuCandidateReadiness{
      .runId = a.requiredString("runId"),
      .ticketId = a.requiredString("ticketId"),
      .candidateValidationId = a.requiredString("candidateValidationId"),
      .integrationVerificationId = a.requiredString("integrationVerificationId"),
      .candidateReadyId = a.requiredString("candidateReadyId"),
      .candidateRevision = a.requiredString("candidateRevision"),
      .mergePolicy =
          fromPersistedValue<RivuMergePolicy>(policy == answer.end() ? Value(nullptr) : *policy),
      .disposition = decodeDisposition(a),
      .pullRequestNumber = a.optionalNumber("pullRequestNumber"),
      .pullRequestUrl = a.optionalString("pullRequestUrl"),
      .readyAt = a.optionalStrictDate("readyAtIso8601"),
  };
}

QCoro::Task<RivuRunCheckpointResult> RivuHostGatewayImpl::checkpointRun(
    RivuHostLaunchIdentity identity, RivuRunLease lease,
    std::optional<std::string> acknowledgedSteeringInstructionId, RivuRunCheckpoint checkpoint,
    bool pushedToRemote) {
  auto functions = m_functions;
  Value payload = leasePayload(identity, lease);
  payload["checkpointId"] = checkpoint.id;
  payload["branch"] = checkpoint.branch;
  payload["commitSha"] = checkpoint.commitSha;
  payload["baseCommitSha"] = optionalText(checkpoint.baseCommitSha);
  payload["message"] = checkpoint.message;
  payload["paths"] = textList(checkpoint.paths);
  payload["handoff"] = checkpoint.handoff ? checkpoint.handoff->toMap() : Value(nullptr);
  payload["pushedToRemote"] = pushedToRemote;
  payload["acknowledgedSteeringInstructionId"] = optionalText(acknowledgedSteeringInstructionId);
  QCoro::Task<Value> calling =
      invoke(std::move(functions), "checkpointRun", "checkpoint-run", std::move(payload));
  const Value answer = co_await std::move(calling);
  const HostAnswer a(answer, "checkpoint-run");
  co_return RivuRunCheckpointResult{.checkpointId = a.requiredString("checkpointId"),
                                    .runId = a.requiredString("runId"),
                                    .sequence = a.requiredInteger("sequence"),
                                    .branch = a.requiredString("branch"),
                                    .commitSha = a.requiredString("commitSha"),
                                    .pushedToRemote = a.flag("pushedToRemote"),
                                    .createdAt = a.requiredDate("createdAtIso8601"),
                                    .idempotent = a.flag("idempotent")};
}

QCoro::Task<RivuDraftPullRequestRecord> RivuHostGatewayImpl::recordDraftPullRequest(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
    RivuGitHubPullRequest pullRequest) {
  auto functions = m_functions;
  Value payload = leasePayload(identity, lease);
  payload["checkpointId"] = checkpoint.id;
  payload["providerRepositoryId"] = pullRequest.providerRepositoryId;
  payload["pullRequestNumber"] = pullRequest.pullRequestNumber;
  payload["pullRequestUrl"] = pullRequest.pullRequestUrl;
  payload["headBranch"] = pullRequest.headBranch;
  payload["headSha"] = pullRequest.headSha;
  payload["baseBranch"] = pullRequest.baseBranch;
  payload["state"] = pullRequest.state;
  payload["openedAtIso8601"] = pullRequest.createdAt.toIso8601();
  QCoro::Task<Value> calling = invoke(std::move(functions), "recordDraftPullRequest",
                                      "record-draft-pull-request", std::move(payload));
  const Value answer = co_await std::move(calling);
  const HostAnswer a(answer, "record-draft-pull-request");
  co_return RivuDraftPullRequestRecord{
      .runId = a.requiredString("runId"),
      .checkpointId = a.requiredString("checkpointId"),
      .providerRepositoryId = a.requiredString("providerRepositoryId"),
      .pullRequestNumber = a.requiredPositiveInteger("pullRequestNumber"),
      .pullRequestUrl = a.requiredString("pullRequestUrl"),
      .headBranch = a.requiredString("headBranch"),
      .headSha = a.requiredString("headSha"),
      .baseBranch = a.requiredString("baseBranch"),
      .state = a.requiredString("state"),
      .openedAt = a.requiredDate("openedAtIso8601"),
      .leaseFence = a.requiredPositiveInteger("leaseFence"),
      .recordedAt = a.requiredDate("recordedAtIso8601"),
      .idempotent = a.flag("idempotent")};
}

QCoro::Task<RivuCandidateValidationRecord> RivuHostGatewayImpl::recordCandidateValidation(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
    RivuCandidateValidation validation) {
  auto functions = m_functions;
  Value payload = leasePayload(identity, lease);
  payload["validationId"] = validation.validationId;
  payload["checkpointId"] = checkpoint.id;
  payload["candidateRevision"] = checkpoint.commitSha;
  payload["baseRevision"] = optionalText(checkpoint.baseCommitSha);
  payload["validationLaneRevision"] = validation.validationLaneRevision;
  payload["laneKind"] = "validation";
  payload["previewAfterMerge"] = true;
  // Only passed validations are reported.
  payload["passed"] = true;
  payload["stepKeys"] = textList(validation.stepKeys);
  Value checks = Value::array();
  for (const Value& check : validation.checkResults) checks.push_back(check);
  payload["checkResults"] = std::move(checks);
  payload["summary"] = validation.summary;
  QCoro::Task<Value> calling = invoke(std::move(functions), "recordCandidateValidation",
                                      "record-candidate-validation", std::move(payload));
  const Value answer = co_await std::move(calling);
  const HostAnswer a(answer, "record-candidate-validation");
  const std::string validationId = a.requiredString("validationId");
  a.requiredString("runId");
  std::string checkpointId = a.requiredString("checkpointId");
  std::string candidateRevision = a.requiredString("candidateRevision");
  a.requiredString("validationLaneRevision");
  a.requiredString("status");
  std::string digest = a.requiredString("digest");
  co_return RivuCandidateValidationRecord{.candidateValidationId = validationId,
                                          .checkpointId = std::move(checkpointId),
                                          .candidateRevision = std::move(candidateRevision),
                                          .digest = std::move(digest),
                                          .validatedAt = a.requiredDate("validatedAtIso8601")};
}

QCoro::Task<RivuCandidateReadiness> RivuHostGatewayImpl::prepareRunPullRequest(
    RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
    RivuRetiredCandidate retired, RivuCandidateValidationRecord validation) {
  auto functions = m_functions;
  Value payload = leasePayload(identity, lease);
  payload["candidateValidationId"] = validation.candidateValidationId;
  payload["ticketLaneRetirement"] =
      Value{{"state", "retired"}, {"branch", retired.branch}, {"revision", retired.revision}};
  payload["idempotencyKey"] = idempotencyKey;
  QCoro::Task<Value> calling = invoke(std::move(functions), "prepareRunPullRequest",
                                      "prepare-run-pull-request", std::move(payload));
  const Value answer = co_await std::move(calling);
  co_return decodeReadiness(answer, "prepare-run-pull-request");
}

QCoro::Task<RivuRunIntegrationOutcome> RivuHostGatewayImpl::integrateRunPullRequest(
    RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
    RivuCandidateValidationRecord validation) {
  auto functions = m_functions;
  Value payload = leasePayload(identity, lease);
  payload["candidateValidationId"] = validation.candidateValidationId;
  payload["idempotencyKey"] = idempotencyKey;
  QCoro::Task<Value> calling = invoke(std::move(functions), "integrateRunPullRequest",
                                      "integrate-run-pull-request", std::move(payload));
  const Value answer = co_await std::move(calling);
  // Only the exact name waits for review, whatever merge fields come with it.
  if (const auto disposition = answer.find("disposition");
      disposition != answer.end() && *disposition == kReviewName) {
    co_return RivuRunIntegrationOutcome{decodeReadiness(answer, "integrate-run-pull-request")};
  }
  co_return RivuRunIntegrationOutcome{decodeIntegration(answer)};
}

QCoro::Task<RivuCandidateReadiness> RivuHostGatewayImpl::prepareLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step) {
  auto functions = m_functions;
  Value payload = localStepPayload(identity, lease, step);
  QCoro::Task<Value> calling = invoke(std::move(functions), "prepareLocalRunIntegration",
                                      "prepare-local-run-integration", std::move(payload));
  const Value answer = co_await std::move(calling);
  co_return decodeReadiness(answer, "prepare-local-run-integration");
}

QCoro::Task<RivuLocalIntegrationAuthorization> RivuHostGatewayImpl::authorizeLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step) {
  auto functions = m_functions;
  Value payload = localStepPayload(identity, lease, step);
  QCoro::Task<Value> calling = invoke(std::move(functions), "authorizeLocalRunIntegration",
                                      "authorize-local-run-integration", std::move(payload));
  const Value answer = co_await std::move(calling);
  co_return decodeLocalAuthorization(answer);
}

QCoro::Task<RivuLocalIntegrationResult> RivuHostGatewayImpl::recordLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationRecord record) {
  auto functions = m_functions;
  Value payload = leasePayload(identity, lease);
  payload["candidateValidationId"] = record.validation.candidateValidationId;
  payload["authorizationId"] = record.authorization.authorizationId;
  payload["integratedRevision"] = record.integratedRevision;
  payload["mainLaneRevision"] = record.mainLaneRevision;
  payload["stepKeys"] = textList(record.stepKeys);
  payload["idempotencyKey"] = record.idempotencyKey;
  QCoro::Task<Value> calling = invoke(std::move(functions), "recordLocalRunIntegration",
                                      "record-local-run-integration", std::move(payload));
  const Value answer = co_await std::move(calling);
  co_return decodeLocalResult(answer);
}

QCoro::Task<void> RivuHostGatewayImpl::abandonLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease,
    RivuLocalIntegrationAuthorization authorization, RivuLocalIntegrationStep step) {
  auto functions = m_functions;
  Value payload = leasePayload(identity, lease);
  payload["candidateValidationId"] = step.validation.candidateValidationId;
  payload["authorizationId"] = authorization.authorizationId;
  payload["currentDefaultBranchRevision"] = step.currentDefaultBranchRevision;
  payload["idempotencyKey"] = step.idempotencyKey;
  constexpr const char* kOperation = "abandon-local-run-integration";
  QCoro::Task<Value> calling =
      invoke(std::move(functions), "abandonLocalRunIntegration", kOperation, std::move(payload));
  const Value answer = co_await std::move(calling);
  const HostAnswer a(answer, kOperation);
  if (a.requiredString("runId") != lease.runId ||
      a.requiredString("authorizationId") != authorization.authorizationId ||
      a.requiredString("currentDefaultBranchRevision") != step.currentDefaultBranchRevision) {
    throw RivuHostGatewayException("data-loss", kOperation,
                                   "Trevix Rivu received a mismatched abandonment response.");
  }
}

QCoro::Task<RivuLocalIntegrationRecoveryResult>
RivuHostGatewayImpl::invokeLocalRunIntegrationRecovery(
    RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryRequest request) {
  auto functions = m_functions;
  Value payload = recoveryPayload(identity, request);
  QCoro::Task<Value> calling = invoke(std::move(functions), "recoverLocalRunIntegration",
                                      "recover-local-run-integration", std::move(payload));
  const Value answer = co_await std::move(calling);
  co_return decodeRecovery(answer, request.intent);
}

QCoro::Task<RivuLocalIntegrationRecoveryResult>
RivuHostGatewayImpl::completeLocalRunIntegrationRecovery(
    RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryIntent intent,
    std::string managedDefaultBranchRevision,
    std::optional<RivuCompletedTicketLaneCleanupContext> completionCleanupContext,
    std::vector<Value> deliveryReceipts) {
  RivuLocalIntegrationRecoveryRequest request{
      .action = "complete",
      .idempotencyKey = "local-integration-recovery-complete:" + intent.authorizationId,
      .intent = std::move(intent),
      .completionCleanupContext = std::move(completionCleanupContext),
      .deliveryReceipts = std::move(deliveryReceipts),
      .managedDefaultBranchRevision = std::move(managedDefaultBranchRevision)};
  QCoro::Task<RivuLocalIntegrationRecoveryResult> invoking =
      invokeLocalRunIntegrationRecovery(std::move(identity), std::move(request));
  co_return co_await std::move(invoking);
}

QCoro::Task<RivuLocalIntegrationRecoveryResult>
RivuHostGatewayImpl::confirmLocalRunIntegrationRollback(RivuHostLaunchIdentity identity,
                                                        RivuLocalIntegrationRecoveryIntent intent,
                                                        std::string restoredDefaultBranchRevision) {
  RivuLocalIntegrationRecoveryRequest request{
      .action = "confirmRollback",
      .idempotencyKey = "local-integration-recovery-rollback:" + intent.authorizationId,
      .intent = std::move(intent),
      .managedDefaultBranchRevision = std::move(restoredDefaultBranchRevision)};
  QCoro::Task<RivuLocalIntegrationRecoveryResult> invoking =
      invokeLocalRunIntegrationRecovery(std::move(identity), std::move(request));
  co_return co_await std::move(invoking);
}

QCoro::Task<std::optional<RivuCompletedTicketLaneCleanupLease>>
RivuHostGatewayImpl::claimCompletedTicketLaneCleanup(RivuHostLaunchIdentity identity,
                                                     RivuCompletedLaneCleanupClaim claim) {
  auto functions = m_functions;
  Value payload = cleanupClaimPayload(identity, claim.idempotencyKey,
                                      {{"organizationId", &claim.organizationId},
                                       {"runId", &claim.runId},
                                       {"cleanupId", &claim.cleanupId}});
  constexpr const char* kOperation = "claim-completed-ticket-lane-cleanup";
  QCoro::Task<Value> calling = invoke(std::move(functions), "claimCompletedTicketLaneCleanup",
                                      kOperation, std::move(payload));
  const Value answer = co_await std::move(calling);
  if (!available(answer)) co_return std::nullopt;
  RivuCompletedTicketLaneCleanupLease lease = RivuCompletedTicketLaneCleanupLease::fromMap(answer);
  if (!lease.isValid() || lease.cleanupHostId != identity.hostId() ||
      lease.claimedByHostSessionId != identity.sessionId() ||
      !matchesWhenGiven(claim.organizationId, lease.organizationId) ||
      !matchesWhenGiven(claim.runId, lease.runId) ||
      !matchesWhenGiven(claim.cleanupId, lease.cleanupId)) {
    throw RivuHostGatewayException("data-loss", kOperation,
                                   "Trevix Rivu received a mismatched lane-cleanup claim.");
  }
  co_return lease;
}

QCoro::Task<void> RivuHostGatewayImpl::completeCompletedTicketLaneCleanup(
    RivuHostLaunchIdentity identity, RivuCompletedTicketLaneCleanupLease lease,
    RivuRetiredCandidate retired) {
  auto functions = m_functions;
  Value payload = Value::object();
  payload["organizationId"] = lease.organizationId;
  payload["runId"] = lease.runId;
  payload["cleanupId"] = lease.cleanupId;
  appendRetirement(payload, identity, lease.leaseToken, lease.fence, retired);
  constexpr const char* kOperation = "complete-completed-ticket-lane-cleanup";
  QCoro::Task<Value> calling = invoke(std::move(functions), "completeCompletedTicketLaneCleanup",
                                      kOperation, std::move(payload));
  const Value answer = co_await std::move(calling);
  const auto echoes = [&answer](const char* key, const std::string& expected) {
    const auto it = answer.find(key);
    return it != answer.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  if (!echoes("cleanupId", lease.cleanupId) || !echoes("organizationId", lease.organizationId) ||
      !echoes("projectId", lease.projectId) || !echoes("ticketId", lease.ticketId) ||
      !echoes("runId", lease.runId) || !echoes("candidateBranch", retired.branch) ||
      !echoes("candidateRevision", retired.revision) || !echoes("status", "completed")) {
    throw RivuHostGatewayException("data-loss", kOperation,
                                   "Trevix Rivu completed another ticket-lane cleanup.");
  }
}

QCoro::Task<std::optional<RivuTicketReviewDiscardCleanupLease>>
RivuHostGatewayImpl::claimTicketReviewDiscardCleanup(RivuHostLaunchIdentity identity,
                                                     RivuReviewDiscardCleanupClaim claim) {
  auto functions = m_functions;
  Value payload = cleanupClaimPayload(identity, claim.idempotencyKey,
                                      {{"organizationId", &claim.organizationId},
                                       {"projectId", &claim.projectId},
                                       {"ticketId", &claim.ticketId},
                                       {"runId", &claim.runId},
                                       {"discardId", &claim.discardId}});
  constexpr const char* kOperation = "claim-ticket-review-discard-cleanup";
  QCoro::Task<Value> calling = invoke(std::move(functions), "claimTicketReviewDiscardCleanup",
                                      kOperation, std::move(payload));
  const Value answer = co_await std::move(calling);
  if (!available(answer)) co_return std::nullopt;
  RivuTicketReviewDiscardCleanupLease lease = RivuTicketReviewDiscardCleanupLease::fromMap(answer);
  // The claiming session is not compared: a discard prepared by this Mac in an earlier launch is
  // still this Mac's to finish.
  if (!lease.isValid() || lease.claimedByHostId != identity.hostId() ||
      !matchesWhenGiven(claim.organizationId, lease.organizationId) ||
      !matchesWhenGiven(claim.projectId, lease.projectId) ||
      !matchesWhenGiven(claim.ticketId, lease.ticketId) ||
      !matchesWhenGiven(claim.runId, lease.runId) ||
      !matchesWhenGiven(claim.discardId, lease.discardId)) {
    throw RivuHostGatewayException("data-loss", kOperation,
                                   "Trevix Rivu received a mismatched cleanup claim.");
  }
  co_return lease;
}

QCoro::Task<RivuTicketReviewDiscard> RivuHostGatewayImpl::completeTicketReviewDiscard(
    RivuHostLaunchIdentity identity, RivuTicketReviewDiscardCleanupLease lease,
    std::string previewRevision, RivuRetiredCandidate retired) {
  auto functions = m_functions;
  Value payload = Value::object();
  payload["organizationId"] = lease.organizationId;
  payload["projectId"] = lease.projectId;
  payload["ticketId"] = lease.ticketId;
  payload["runId"] = lease.runId;
  payload["discardId"] = lease.discardId;
  appendRetirement(payload, identity, lease.leaseToken, lease.fence, retired);
  payload["previewRevision"] = previewRevision;
  QCoro::Task<Value> calling = invoke(std::move(functions), "completeTicketReviewDiscard",
                                      "complete-ticket-review-discard", std::move(payload));
  const Value answer = co_await std::move(calling);
  RivuTicketReviewDiscard discard = RivuTicketReviewDiscard::fromMap(answer);
  discard.requireMatches(RivuTicketReviewDiscard::Expected{
      .discardId = lease.discardId,
      .organizationId = lease.organizationId,
      .projectId = lease.projectId,
      .ticketId = lease.ticketId,
      .runId = lease.runId,
      .candidateReadyId = lease.candidateReadyId,
      .candidateBranch = retired.branch,
      .candidateRevision = retired.revision,
      .previewRestoreRevision = previewRevision,
  });
  co_return discard;
}

}  // namespace trevix
