#include "backend/embedded/server/functions/work_policy_functions.h"

#include "backend/api/callable_error.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"

#include <array>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

using namespace foundation;

constexpr std::string_view kDefaultConsentVersion = "automatic-merge-v1";
constexpr std::size_t kMaximumConsentVersionLength = 64;
constexpr std::array<std::string_view, 2> kMergePolicies = {"review", "automatic"};
constexpr std::array<std::string_view, 2> kDecisions = {"accept", "decline"};

std::string workPolicyPath(const std::string& organizationId) {
  return organizationPath(organizationId) + "/settings/work";
}

// The policy decides what reaches every member's main branch, so plain members and coders may
// read it but not change it.
std::string requirePolicyEditor(ServerContext& context, const std::string& organizationId) {
  const std::string accountId = requireActiveMember(context, organizationId);
  const std::optional<DocumentData> membership =
      context.get(organizationMembershipPath(organizationId, accountId));
  const Value role = membership ? storedMap(*membership).value("role", Value()) : Value();
  if (role != Value("owner") && role != Value("admin")) {
    throw CallableError("permission-denied",
                        "Only owners and admins may change the organization's work policy.");
  }
  return accountId;
}

// The stored policy, or a new one with the default consent version.
Value storedPolicy(ServerContext& context, const std::string& organizationId,
                   const std::string& time) {
  if (const std::optional<DocumentData> stored = context.get(workPolicyPath(organizationId))) {
    return storedMap(*stored);
  }
  return Value{{"organizationId", organizationId},
               {"requiredAutomaticMergeConsentVersion", kDefaultConsentVersion},
               {"createdAtIso8601", time}};
}

Value writePolicy(ServerContext& context, const std::string& organizationId, Value policy,
                  const std::string& accountId, const std::string& time) {
  policy["organizationId"] = organizationId;
  policy["updatedByAccountId"] = accountId;
  policy["updatedAtIso8601"] = time;
  context.set(workPolicyPath(organizationId), documentOf(policy));
  return Value{{"policy", std::move(policy)}};
}

Value setOrganizationWorkPolicy(ServerContext& context, const Value& payload) {
  const std::string organizationId = requiredIdentifier(payload, "organizationId");
  const std::string accountId = requirePolicyEditor(context, organizationId);
  const std::string ticketPolicy = requiredName(payload, "ticketMergePolicy", kMergePolicies);
  const auto quickFix = payload.find("mainChatQuickFixMergePolicy");
  const bool quickFixGiven = quickFix != payload.end() && !quickFix->is_null();
  const std::string time = context.clock().now().toIso8601();
  Value policy = storedPolicy(context, organizationId, time);
  policy["ticketMergePolicy"] = ticketPolicy;
  // Not given keeps the stored quick-fix policy.
  if (quickFixGiven) {
    policy["mainChatQuickFixMergePolicy"] =
        requiredName(payload, "mainChatQuickFixMergePolicy", kMergePolicies);
  }
  return writePolicy(context, organizationId, std::move(policy), accountId, time);
}

Value resolveAutomaticMergeConsent(ServerContext& context, const Value& payload) {
  const std::string organizationId = requiredIdentifier(payload, "organizationId");
  const std::string accountId = requirePolicyEditor(context, organizationId);
  const std::string decision = requiredName(payload, "decision", kDecisions);
  const std::string version =
      requiredDisplayName(payload, "consentVersion", kMaximumConsentVersionLength);
  const std::string ticketPolicy = requiredName(payload, "ticketMergePolicy", kMergePolicies);
  const std::string quickFixPolicy =
      requiredName(payload, "mainChatQuickFixMergePolicy", kMergePolicies);
  // A decline that still asks for automatic merging would merge without consent.
  if (decision == "decline" && (ticketPolicy == "automatic" || quickFixPolicy == "automatic")) {
    refuse("invalid-argument", "Automatic merging needs the organization's consent.",
           "automatic-merge-declined");
  }
  const std::string time = context.clock().now().toIso8601();
  Value policy = storedPolicy(context, organizationId, time);
  policy["ticketMergePolicy"] = ticketPolicy;
  policy["mainChatQuickFixMergePolicy"] = quickFixPolicy;
  policy["automaticMergeConsent"] =
      Value{{"status", decision == "accept" ? "accepted" : "declined"},
            {"version", version},
            {"decidedByAccountId", accountId},
            {"decidedAtIso8601", time}};
  return writePolicy(context, organizationId, std::move(policy), accountId, time);
}

}  // namespace

FunctionModule workPolicyFunctions() {
  return [](FunctionRegistry& registry) {
    addCallable(registry, "setOrganizationWorkPolicy", &setOrganizationWorkPolicy, true);
    addCallable(registry, "resolveAutomaticMergeConsent", &resolveAutomaticMergeConsent, true);
  };
}

}  // namespace trevix
