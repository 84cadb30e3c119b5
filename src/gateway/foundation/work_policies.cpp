/*
 * Streams an organization's merge policies from its document and changes them through two backend
 * callables. Nothing is cached here: a write returns the policy found in its own answer, while the
 * stream reports what the document store delivers. On both paths the organization ID goes through
 * RivuFoundationPaths::identifier first and is put into the map before decoding, so a policy
 * decoded from a map carries the ID the call was made for. A snapshot that fails to decode becomes
 * a stream error, whereas a failed write surfaces when its task is awaited.
 */
#include "gateway/foundation/work_policies.h"

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/contract/work_policy_callables.h"
#include "base/enum_names.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/stream_relay_p.h"

#include <utility>

namespace trevix {

namespace {

constexpr std::size_t kMaximumConsentVersionLength = 64;

// The policy of a snapshot of the work policy document; a missing document has no policies.
RivuOrganizationWorkPolicy workPolicyOf(const DocumentSnapshot& snapshot,
                                        const std::string& organizationId) {
  // Returning early keeps data() from being read on a missing document. The caller gets a value
  // with the ID set and the other members at their defaults, not an error.
  if (!snapshot.exists()) return RivuOrganizationWorkPolicy{.organizationId = organizationId};
  Value map = RivuFoundationFamily::normalizeTimestamps(snapshot.data());
  // This adds the key or replaces a stored one, so it has to come before fromMap for the requested
  // ID to win over the document's content.
  map["organizationId"] = organizationId;
  return RivuOrganizationWorkPolicy::fromMap(map);
}

// The policy of an answer for `organizationId`.
RivuOrganizationWorkPolicy workPolicyAnswered(const std::string& operation, Value policy,
                                              const std::string& organizationId) {
  // The lambda captures by reference, including the by-value `policy` it changes, so it must run
  // before this function returns. Setting the ID and decoding both happen inside it, which puts a
  // failure of either under the same operation and message.
  return RivuFoundationFamily::decodedAnswer(
      operation, "The backend returned an incomplete work policy.", [&] {
        policy["organizationId"] = organizationId;
        return RivuOrganizationWorkPolicy::fromMap(policy);
      });
}

}  // namespace

RivuFoundationWorkPolicies::RivuFoundationWorkPolicies(std::shared_ptr<Backend> backend,
                                                       Clock& clock,
                                                       std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)) {}

Stream<RivuOrganizationWorkPolicy> RivuFoundationWorkPolicies::observeOrganizationWorkPolicy(
    std::string organizationId) {
  // This is no coroutine, so an exception from here reaches the caller directly instead of
  // arriving as a stream error.
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  std::shared_ptr<DocumentStore> store = documents();
  const DocumentReference document = RivuFoundationPaths::organizationWorkPolicy(organizationId);
  internal::StreamRelayHandlers<DocumentSnapshot, RivuOrganizationWorkPolicy> handlers;
  // Copies are captured instead of `this`: the handler keeps the store alive and does not depend
  // on the lifetime of this object.
  handlers.open = [store, document] { return store->snapshots(document); };
  handlers.data = [organizationId](const DocumentSnapshot& snapshot,
                                   StreamController<RivuOrganizationWorkPolicy>& controller) {
    // The optional lets decoding happen inside the try while add() stays outside, so an exception
    // thrown by add() is not reported as a decoding error.
    std::optional<RivuOrganizationWorkPolicy> policy;
    try {
      policy = workPolicyOf(snapshot, organizationId);
    } catch (...) {
      // The handler reports the error without closing the controller, and adds no policy for this
      // snapshot.
      controller.addError(std::current_exception());
      return;
    }
    controller.add(std::move(*policy));
  };
  return RivuFoundationCallables::protectStream(internal::relayStream(std::move(handlers)),
                                                "observe-organization-work-policy");
}

QCoro::Task<RivuOrganizationWorkPolicy> RivuFoundationWorkPolicies::setOrganizationWorkPolicy(
    std::string idempotencyKey, std::string organizationId, RivuMergePolicy ticketMergePolicy,
    std::optional<RivuMergePolicy> mainChatQuickFixMergePolicy) {
  const std::string operation = "set-organization-work-policy";
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  // An absent quick-fix policy stays nullopt in the request and is not replaced by
  // ticketMergePolicy. If the idempotency key is refused by an exception, the callable is never
  // reached.
  contract::SetOrganizationWorkPolicy::Request request{
      .organizationId = organizationId,
      .ticketMergePolicy = std::string(enumName(ticketMergePolicy)),
      .mainChatQuickFixMergePolicy =
          mainChatQuickFixMergePolicy
              ? std::optional(std::string(enumName(*mainChatQuickFixMergePolicy)))
              : std::nullopt,
      .idempotencyKey = RivuFoundationCallables::requiredIdempotencyKey(idempotencyKey)};
  QCoro::Task<contract::SetOrganizationWorkPolicy::Answer> calling =
      callContract<contract::SetOrganizationWorkPolicy>(std::move(request), operation);
  const contract::SetOrganizationWorkPolicy::Answer answer = co_await std::move(calling);
  // The answer is const, so its policy is copied and the ID is set on the copy.
  co_return workPolicyAnswered(operation, answer.policy, organizationId);
}

QCoro::Task<RivuOrganizationWorkPolicy> RivuFoundationWorkPolicies::resolveAutomaticMergeConsent(
    RivuAutomaticMergeConsentResolution resolution) {
  const std::string operation = "resolve-automatic-merge-consent";
  const std::string organizationId =
      RivuFoundationPaths::identifier(resolution.organizationId, "organizationId");
  // Unlike setOrganizationWorkPolicy, this request names both merge policies whatever the decision
  // is. The consent version is checked before the idempotency key, because designated initializers
  // are evaluated in order.
  contract::ResolveAutomaticMergeConsent::Request request{
      .organizationId = organizationId,
      .decision = std::string(enumName(resolution.decision)),
      .consentVersion = requiredFoundationDisplayName(resolution.consentVersion, "consentVersion",
                                                      kMaximumConsentVersionLength),
      .ticketMergePolicy = std::string(enumName(resolution.ticketMergePolicy)),
      .mainChatQuickFixMergePolicy = std::string(enumName(resolution.mainChatQuickFixMergePolicy)),
      .idempotencyKey = RivuFoundationCallables::requiredIdempotencyKey(resolution.idempotencyKey)};
  QCoro::Task<contract::ResolveAutomaticMergeConsent::Answer> calling =
      callContract<contract::ResolveAutomaticMergeConsent>(std::move(request), operation);
  const contract::ResolveAutomaticMergeConsent::Answer answer = co_await std::move(calling);
  co_return workPolicyAnswered(operation, answer.policy, organizationId);
}

}  // namespace trevix
