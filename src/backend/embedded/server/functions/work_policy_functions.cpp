/*
 * Changes an organization's merge policy through two calls that take the same path: check the
 * caller's role, check the names in the request, load the stored policy or start a new one, change
 * fields in it, and write it back under the same path. Each check comes before the write, so a
 * refused request leaves the stored policy as it was. The consent call also records the decision,
 * its version and who made it. Nothing is kept here between calls; state lives in the documents
 * reached through ServerContext.
 */
#include "backend/embedded/server/functions/work_policy_functions.h"

#include "backend/api/callable_error.h"
#include "backend/contract/failure_codes.h"
#include "backend/contract/work_policy_callables.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/text.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

using namespace foundation;

// Given to a policy when it is first created. A policy already stored keeps the version it has, so
// changing this text does not reach existing organizations.
constexpr std::string_view kDefaultConsentVersion = "automatic-merge-v1";
constexpr std::size_t kMaximumConsentVersionLength = 64;
// "automatic" is also compared as a literal in resolveAutomaticMergeConsent, so renaming it here
// means changing it there too.
constexpr std::array<std::string_view, 2> kMergePolicies = {"review", "automatic"};
constexpr std::array<std::string_view, 2> kDecisions = {"accept", "decline"};

// The policy decides what reaches every member's main branch, so plain members and coders may
// read it but not change it.
std::string requirePolicyEditor(ServerContext& context, const std::string& organizationId) {
  const std::string accountId = requireActiveMember(context, organizationId);
  // The membership check yields just the account id, so the document is read here for the role.
  const std::optional<DocumentData> membership =
      context.get(organizationMembershipPath(organizationId, accountId));
  // A missing document or role becomes null, which equals neither name below, so the caller is
  // refused.
  const Value role = membership ? storedMap(*membership).value("role", Value()) : Value();
  if (role != Value("owner") && role != Value("admin")) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "Only owners and admins may change the organization's work policy.");
  }
  return accountId;
}

// The stored policy, or a new one with the default consent version.
Value storedPolicy(ServerContext& context, const std::string& organizationId,
                   const std::string& time) {
  // Returned as stored, with no defaults filled in, so createdAtIso8601 keeps the time of the
  // first write.
  if (const std::optional<DocumentData> stored = context.get(workPolicyPath(organizationId))) {
    return storedMap(*stored);
  }
  return Value{{"organizationId", organizationId},
               {"requiredAutomaticMergeConsentVersion", kDefaultConsentVersion},
               {"createdAtIso8601", time}};
}

// Expects the full policy, built on storedPolicy, not just the changed fields. It stamps who
// changed it and when, and returns the very value it stored, which the callers use as their
// answer.
Value writePolicy(ServerContext& context, const std::string& organizationId, Value policy,
                  const std::string& accountId, const std::string& time) {
  policy["organizationId"] = organizationId;
  policy["updatedByAccountId"] = accountId;
  policy["updatedAtIso8601"] = time;
  context.set(workPolicyPath(organizationId), documentOf(policy));
  return policy;
}

// `given` when it is one of `names`; "invalid-argument" naming the field otherwise.
std::string policyName(const std::string& given, std::string_view key,
                       std::span<const std::string_view> names) {
  // The match is exact, with no trimming or change of case, so "Review" is refused where "review"
  // passes.
  for (const std::string_view name : names) {
    if (name == given) return given;
  }
  throw CallableError(std::string(backend_code::kInvalidArgument),
                      std::string(key) + " is invalid.");
}

// The limit applies after trimming and counts UTF-16 code units: 64 pass, 65 are refused, and a
// blank text is refused as empty. The trimmed form is what gets stored.
std::string consentVersionOf(const std::string& given) {
  std::string version = text::trim(given);
  if (version.empty() || text::utf16Length(version) > kMaximumConsentVersionLength) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "consentVersion is outside supported limits.");
  }
  return version;
}

contract::SetOrganizationWorkPolicy::Answer setOrganizationWorkPolicy(
    ServerContext& context, contract::SetOrganizationWorkPolicy::Request request) {
  const std::string& organizationId = request.organizationId;
  // Comes before the request's fields are checked, so a caller without the role gets the
  // permission error whatever else is wrong.
  const std::string accountId = requirePolicyEditor(context, organizationId);
  const std::string ticketPolicy =
      policyName(request.ticketMergePolicy, "ticketMergePolicy", kMergePolicies);
  // Taken once, so a new policy gets the same creation and update time.
  const std::string time = context.clock().now().toIso8601();
  // Starting from the stored policy keeps fields this call does not set, such as an earlier
  // automaticMergeConsent.
  Value policy = storedPolicy(context, organizationId, time);
  policy["ticketMergePolicy"] = ticketPolicy;
  // Not given keeps the stored quick-fix policy.
  if (request.mainChatQuickFixMergePolicy) {
    policy["mainChatQuickFixMergePolicy"] = policyName(
        *request.mainChatQuickFixMergePolicy, "mainChatQuickFixMergePolicy", kMergePolicies);
  }
  return {.policy = writePolicy(context, organizationId, std::move(policy), accountId, time)};
}

contract::ResolveAutomaticMergeConsent::Answer resolveAutomaticMergeConsent(
    ServerContext& context, contract::ResolveAutomaticMergeConsent::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string accountId = requirePolicyEditor(context, organizationId);
  const std::string decision = policyName(request.decision, "decision", kDecisions);
  const std::string version = consentVersionOf(request.consentVersion);
  const std::string ticketPolicy =
      policyName(request.ticketMergePolicy, "ticketMergePolicy", kMergePolicies);
  // Required here, unlike in setOrganizationWorkPolicy, because a decision settles both policies
  // at once.
  const std::string quickFixPolicy = policyName(request.mainChatQuickFixMergePolicy,
                                                "mainChatQuickFixMergePolicy", kMergePolicies);
  // A decline that still asks for automatic merging would merge without consent.
  if (decision == "decline" && (ticketPolicy == "automatic" || quickFixPolicy == "automatic")) {
    // For example, a decline with "review" for tickets but "automatic" for quick fixes ends here;
    // a decline with "review" for both goes through, as does an accept with either policy.
    refuse(std::string(backend_code::kInvalidArgument),
           "Automatic merging needs the organization's consent.", "automatic-merge-declined");
  }
  const std::string time = context.clock().now().toIso8601();
  Value policy = storedPolicy(context, organizationId, time);
  policy["ticketMergePolicy"] = ticketPolicy;
  policy["mainChatQuickFixMergePolicy"] = quickFixPolicy;
  // Replaces the earlier decision as a whole, so the policy holds just the latest one.
  policy["automaticMergeConsent"] =
      Value{{"status", decision == "accept" ? "accepted" : "declined"},
            {"version", version},
            {"decidedByAccountId", accountId},
            {"decidedAtIso8601", time}};
  return {.policy = writePolicy(context, organizationId, std::move(policy), accountId, time)};
}

}  // namespace

FunctionModule workPolicyFunctions() {
  return [](FunctionRegistry& registry) {
    // The handlers do not look for repeats themselves; run twice, they would stamp a new time and
    // account, so they rely on the idempotent option.
    const CallableOptions options{.idempotent = true, .signedIn = true};
    registry.addCallable<contract::SetOrganizationWorkPolicy>(&setOrganizationWorkPolicy, options);
    registry.addCallable<contract::ResolveAutomaticMergeConsent>(&resolveAutomaticMergeConsent,
                                                                 options);
  };
}

}  // namespace trevix
