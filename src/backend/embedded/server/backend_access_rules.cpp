#include "backend/embedded/server/backend_access_rules.h"

#include "backend/api/query.h"
#include "backend/embedded/server/functions/conversation_ingress_entry.h"
#include "backend/embedded/server/functions/email_sign_in_service.h"
#include "backend/embedded/server/functions/organization_access.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kRoot = "ostrel/v2/";

std::string rooted(std::string_view relative) {
  return std::string(kRoot) + std::string(relative);
}

template <typename Request>
bool memberOf(const Request& request, const std::string& organizationId) {
  if (!request.uid || request.uid->empty()) return false;
  return isActiveMembership(request.get(organizationMembershipPath(organizationId, *request.uid)));
}

template <typename Request>
bool owner(const Request& request) {
  const auto it = request.params.find("accountId");
  return request.uid && it != request.params.end() && *request.uid == it->second;
}

bool isRead(AccessOperation operation) {
  return operation == AccessOperation::Read;
}

// Collections under an organization that members write themselves; the rest of the
// organization's tree is written by the backend.
constexpr std::array<std::string_view, 1> kMemberWritable = {
    "projects/{projectId}/ticketDrafts/{draftId}",
};

bool memberWritable(const std::string& rest) {
  for (const auto pattern : kMemberWritable) {
    if (AccessRules::match(pattern, rest)) return true;
  }
  return false;
}

// A conversation's work settings are the one thing members change on its document themselves.
bool conversationSettingsUpdate(const AccessRequest& request) {
  constexpr std::array<std::string_view, 6> kSettings = {
      "preferredAgentBackend", "serviceTier", "workTier",
      "reasoningLevel",        "updatedAt",   "updatedAtIso8601"};
  if (request.operation != AccessOperation::Update || !request.before || !request.after) {
    return false;
  }
  if (!AccessRules::match("projects/{projectId}/conversations/{conversationId}",
                          request.params.at("rest"))) {
    return false;
  }
  const auto isSetting = [&kSettings](std::string_view key) {
    return std::find(kSettings.begin(), kSettings.end(), key) != kSettings.end();
  };
  for (const auto& [key, value] : *request.before) {
    if (isSetting(key)) continue;
    const auto after = request.after->find(key);
    if (after == request.after->end() || !(after->second == value)) return false;
  }
  for (const auto& [key, value] : *request.after) {
    if (!isSetting(key)) {
      if (!request.before->contains(key)) return false;
      continue;
    }
    const auto kind = value.kind();
    const bool timestamp = key == "updatedAt";
    if (timestamp
            ? kind != BackendValue::Kind::Timestamp && kind != BackendValue::Kind::ServerTimestamp
            : kind != BackendValue::Kind::String && kind != BackendValue::Kind::Null) {
      return false;
    }
    if (key == "serviceTier" && kind == BackendValue::Kind::String &&
        value.asString() != "priority") {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isActiveMember(const AccessRequest& request, const std::string& organizationId) {
  return memberOf(request, organizationId);
}

bool isActiveMember(const RealtimeAccessRequest& request, const std::string& organizationId) {
  return memberOf(request, organizationId);
}

void addBackendDocumentRules(AccessRules& rules) {
  rules.add(std::string(kAccountsPattern), accountOwnerRule);
  // Written by the backend only.
  for (const char* collection : {"projectDrawer", "usagePeriods"}) {
    rules.add(rooted("accounts/{accountId}/") + collection + "/{rest=**}",
              [](const AccessRequest& request) { return isRead(request.operation); });
  }
  // Request documents: the backend's functions create and update them; their client deletes
  // them after use.
  for (const char* collection : {"hostFolderRequests", "livePreviewRequests"}) {
    rules.add(rooted("accounts/{accountId}/") + collection + "/{requestId}",
              [](const AccessRequest& request) {
                return isRead(request.operation) || request.operation == AccessOperation::Delete;
              });
  }

  rules.add(rooted("organizations/{organizationId}/{rest=**}"), [](const AccessRequest& request) {
    if (!memberOf(request, request.params.at("organizationId"))) return false;
    return isRead(request.operation) || memberWritable(request.params.at("rest")) ||
           conversationSettingsUpdate(request);
  });
  // Each account finds its own memberships through the collection group.
  rules.addGroupRule("members", [](const AccessRequest& request) {
    if (!request.uid || !request.query) return false;
    const std::optional<BackendValue> account = pinnedValue(*request.query, "accountId");
    return account && account->kind() == BackendValue::Kind::String &&
           account->asString() == *request.uid;
  });

  // Sign-in challenges and their counts: the backend's alone, even should a broader rule come.
  for (const char* collection : kSignInCollections) {
    rules.add(std::string(collection) + "/{rest=**}", [](const AccessRequest&) { return false; });
  }

  for (const char* shared : {"configuration/{rest=**}", "releasePolicies/{policyId}"}) {
    rules.add(rooted(shared), [](const AccessRequest& request) {
      return request.uid.has_value() && isRead(request.operation);
    });
  }
  // The older branch of usage records, by owner.
  rules.add("trevix_rivu/v1/owners/{accountId}/{rest=**}", accountOwnerRule);
}

void addBackendRealtimeRules(RealtimeAccessRules& rules,
                             std::function<const TurnLeaseHolder*()> leaseHolder) {
  // A new ingress entry is whole and well-formed, and its sender may write to the conversation.
  rules.add(std::string(kConversationIngressPattern), [](const RealtimeAccessRequest& request) {
    if (request.operation != AccessOperation::Create) return true;
    const std::optional<ConversationIngressEntry> entry =
        request.after
            ? ConversationIngressEntry::read(*request.after, request.params.at("accountId"),
                                             request.params.at("messageId"))
            : std::nullopt;
    return entry && memberOf(request, entry->organizationId);
  });
  rules.add(rooted("conversation_feed/{organizationId}/{projectId}/{rest=**}"),
            [](const RealtimeAccessRequest& request) {
              return isRead(request.operation) &&
                     memberOf(request, request.params.at("organizationId"));
            });
  rules.add(rooted("conversation_runtime/{organizationId}/{projectId}/{conversationId}/{rest=**}"),
            [leaseHolder = std::move(leaseHolder)](const RealtimeAccessRequest& request) {
              const std::string& organizationId = request.params.at("organizationId");
              if (!memberOf(request, organizationId)) return false;
              if (isRead(request.operation)) return true;
              const TurnLeaseHolder* holder = leaseHolder ? leaseHolder() : nullptr;
              if (!holder || !*holder) return false;
              const std::optional<std::string> account =
                  (*holder)(organizationId, request.params.at("projectId"),
                            request.params.at("conversationId"));
              return account && request.uid && *account == *request.uid;
            });
}

void addBackendStorageRules(AccessRules& rules) {
  rules.add(std::string(kAccountsPattern), accountOwnerRule);
  // Attachments are named uniquely and written once: a member adds them and members read them,
  // and nobody replaces another's object.
  rules.add(rooted("organizations/{organizationId}/projects/{projectId}/attachments/{rest=**}"),
            [](const AccessRequest& request) {
              if (!memberOf(request, request.params.at("organizationId"))) return false;
              return isRead(request.operation) || request.operation == AccessOperation::Create;
            });
}

}  // namespace trevix
