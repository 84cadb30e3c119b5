#include "backend/embedded/server/backend_access_rules.h"

#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/server/functions/conversation_ingress_entry.h"
#include "backend/embedded/server/functions/email_sign_in_service.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/live_preview_functions.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/sketch_functions.h"
#include "backend/embedded/server/host_session_proofs.h"
#include "base/clock.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

namespace {

template <typename Request>
bool callerIsMemberOf(const Request& request, const std::string& organizationId) {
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
constexpr std::array<std::string_view, 2> kMemberWritable = {
    "projects/{projectId}/ticketDrafts/{draftId}",
    "projects/{projectId}/sketches/{sketchId}",
};

bool memberWritable(const std::string& rest) {
  for (const auto pattern : kMemberWritable) {
    if (AccessRules::match(pattern, rest)) return true;
  }
  return false;
}

// Collections under an organization that hold what proves or opens a session (host proofs,
// lease and access tokens): members read the rest of the tree freely (the Main Chat tools read
// any document there for the agent), so these stay the backend's at any depth.
constexpr std::array<std::string_view, 7> kSecretCollections = {
    "hostProofs", "hostSessions", "sessions", "tokens", "leaseTokens", "credentials", "secrets"};

bool holdsSecrets(const std::string& rest) {
  const std::vector<std::string> segments = text::split(rest, '/', text::EmptyParts::drop);
  for (std::size_t i = 0; i < segments.size(); i += 2) {
    for (const auto collection : kSecretCollections) {
      if (segments[i] == collection) return true;
    }
  }
  return false;
}

// Memberships, of the organization or of one of its projects, are each account's own to read
// (a member of a project only reads its own membership there, and nothing else).
enum class Membership { none, own, others };

Membership membershipIn(const std::string& rest, const std::optional<std::string>& uid) {
  const std::vector<std::string> segments = text::split(rest, '/', text::EmptyParts::drop);
  const bool membership =
      (segments.size() == 2 && segments[0] == "members") ||
      (segments.size() == 4 && segments[0] == "projects" && segments[2] == "members");
  if (!membership) return Membership::none;
  return uid && segments.back() == *uid ? Membership::own : Membership::others;
}

// A presence entry names the account and host of its location.
bool presenceNames(const BackendValue& entry, const std::string& accountId,
                   const std::string& hostId) {
  if (entry.kind() != BackendValue::Kind::Map) return false;
  const auto& map = entry.asMap();
  const auto textIs = [&map](const char* key, const std::string& expected) {
    const auto it = map.find(key);
    return it != map.end() && it->second.kind() == BackendValue::Kind::String &&
           it->second.asString() == expected;
  };
  return textIs("accountId", accountId) && textIs("hostId", hostId);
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

const BackendValue* documentFieldOf(const DocumentData* data, const char* key) {
  if (!data) return nullptr;
  const auto it = data->find(key);
  return it == data->end() ? nullptr : &it->second;
}

std::string documentTextOf(const DocumentData* data, const char* key) {
  const BackendValue* value = documentFieldOf(data, key);
  return value && value->kind() == BackendValue::Kind::String ? value->asString() : std::string();
}

// A sketch that a design agent's turn reserved stays "creating" only under that turn: the writer
// must hold the live lease of the reserving message, judged on the server's clock, so a turn
// whose lease ran out (whatever its host's clock says) cannot reserve or fill the sketch.
bool provesSketchReservation(const AccessRequest& request, Clock& clock) {
  if (documentTextOf(request.after, "creationState") != "creating") return true;
  const std::string conversationId = documentTextOf(request.after, "creationConversationId");
  const std::string messageId = documentTextOf(request.after, "creationMessageId");
  if (conversationId.empty() || messageId.empty() ||
      conversationId.find('/') != std::string::npos || messageId.find('/') != std::string::npos) {
    return false;
  }
  const std::string& organizationId = request.params.at("organizationId");
  const std::string& projectId = request.params.at("projectId");
  const std::optional<DocumentData> message =
      request.get(foundation::projectPath(organizationId, projectId) + "/conversations/" +
                  conversationId + "/messages/" + messageId);
  if (!message) return false;
  const std::optional<Instant> expiry =
      parseIso8601(documentTextOf(&*message, "leaseExpiresAtIso8601"));
  const BackendValue* stop = documentFieldOf(&*message, "stopRequested");
  if (documentTextOf(&*message, "dispatchState") != "claimed" ||
      documentTextOf(&*message, "leaseAccountId") != *request.uid ||
      (stop && *stop == BackendValue(true)) || !expiry || *expiry <= clock.now()) {
    return false;
  }
  const BackendValue* sessionBound = documentFieldOf(&*message, "sessionBoundLease");
  if (!sessionBound || *sessionBound != BackendValue(true)) return true;
  // A session-bound lease lives while its session is the host's registered one.
  const std::optional<DocumentData> device =
      request.get(hostDevicePath(*request.uid, documentTextOf(&*message, "leaseHostId")));
  return device && documentTextOf(&*device, "status") == "active" &&
         documentTextOf(&*device, "activeSessionId") == documentTextOf(&*message, "leaseSessionId");
}

}  // namespace

bool isActiveMember(const AccessRequest& request, const std::string& organizationId) {
  return callerIsMemberOf(request, organizationId);
}

bool isActiveMember(const RealtimeAccessRequest& request, const std::string& organizationId) {
  return callerIsMemberOf(request, organizationId);
}

void addBackendDocumentRules(AccessRules& rules, Clock& clock) {
  rules.add(std::string(kAccountsPattern), accountOwnerRule);
  // Written by the backend only (host devices by the host callables, which prove the host).
  for (const char* collection : {"projectDrawer", "usagePeriods", "devices"}) {
    rules.add(contract::backendPath({"accounts", "{accountId}", collection, "{rest=**}"}),
              [](const AccessRequest& request) { return isRead(request.operation); });
  }
  // Request documents: the backend's functions create and update them; their client deletes
  // them after use.
  for (const char* collection : {"hostFolderRequests", "livePreviewRequests"}) {
    rules.add(contract::backendPath({"accounts", "{accountId}", collection, "{requestId}"}),
              [](const AccessRequest& request) {
                return isRead(request.operation) || request.operation == AccessOperation::Delete;
              });
  }

  rules.add(contract::backendPath({"organizations", "{organizationId}", "{rest=**}"}),
            [](const AccessRequest& request) {
              const std::string& rest = request.params.at("rest");
              const Membership membership = membershipIn(rest, request.uid);
              if (isRead(request.operation) && membership == Membership::own) return true;
              if (!callerIsMemberOf(request, request.params.at("organizationId"))) return false;
              if (holdsSecrets(rest)) return false;
              if (isRead(request.operation)) return membership == Membership::none;
              return memberWritable(rest) || conversationSettingsUpdate(request);
            });
  // A project's sketches are its members' to read and write; a deleted sketch stays deleted
  // (its marker, which the backend writes, refuses any later write), and only the backend
  // removes a sketch.
  rules.add(contract::backendPath({"organizations", "{organizationId}", "projects", "{projectId}",
                                   "sketches", "{sketchId}"}),
            [&clock](const AccessRequest& request) {
              const std::string& organizationId = request.params.at("organizationId");
              const std::string& projectId = request.params.at("projectId");
              if (!callerIsMemberOf(request, organizationId) ||
                  !isActiveMembership(request.get(
                      foundation::projectMemberPath(organizationId, projectId, *request.uid)))) {
                return false;
              }
              if (request.query) return isRead(request.operation);
              if (isRead(request.operation)) return true;
              if (request.operation == AccessOperation::Delete) return false;
              if (request.get(sketchDeletionPath(organizationId, projectId,
                                                 request.params.at("sketchId")))) {
                return false;
              }
              return provesSketchReservation(request, clock);
            });
  rules.add(contract::backendPath({"organizations", "{organizationId}", "projects", "{projectId}",
                                   "sketchDeletions", "{sketchId}"}),
            [](const AccessRequest& request) {
              return isRead(request.operation) &&
                     isActiveMembership(request.get(foundation::projectMemberPath(
                         request.params.at("organizationId"), request.params.at("projectId"),
                         request.uid.value_or(std::string()))));
            });
  // Each account finds its own memberships through the collection group.
  rules.addGroupRule("members", [](const AccessRequest& request) {
    if (!request.uid || !request.query) return false;
    const std::optional<BackendValue> account = pinnedValue(*request.query, "accountId");
    return account && account->kind() == BackendValue::Kind::String &&
           account->asString() == *request.uid;
  });

  // Sign-in challenges and their counts: the backend's alone, even should a broader rule come.
  for (const std::string& collection : kSignInCollections) {
    rules.add(collection + "/{rest=**}", [](const AccessRequest&) { return false; });
  }
  // Host enrolments (proof digests) likewise.
  rules.add(kHostEnrollments + "/{rest=**}", [](const AccessRequest&) { return false; });
  // Live preview capabilities and preview browser tokens (digests) likewise.
  for (const std::string& collection : {kLivePreviewGrants, kPreviewBrowserTokens}) {
    rules.add(collection + "/{rest=**}", [](const AccessRequest&) { return false; });
  }

  for (const char* shared : {"configuration/{rest=**}", "releasePolicies/{policyId}"}) {
    rules.add(contract::backendPath({shared}), [](const AccessRequest& request) {
      return request.uid.has_value() && isRead(request.operation);
    });
  }
  // The older branch of usage records: each account reads and writes only its own records and
  // rate-limit snapshots. No shared owner exists for clients that are signed out.
  for (const char* collection : {"usage_records", "usage_rate_limits"}) {
    rules.add(std::string("trevix_rivu/v1/owners/{accountId}/") + collection + "/{documentId}",
              accountOwnerRule);
  }
}

namespace {

// The launch session a runtime entry names.
std::optional<std::string> sessionNamedBy(const BackendValue& entry) {
  if (entry.kind() != BackendValue::Kind::Map) return std::nullopt;
  const BackendValue::Map& map = entry.asMap();
  const auto it = map.find("sessionId");
  if (it == map.end() || it->second.kind() != BackendValue::Kind::String) return std::nullopt;
  return it->second.asString();
}

const BackendValue* entryFieldOf(const BackendValue& entry, const char* key) {
  if (entry.kind() != BackendValue::Kind::Map) return nullptr;
  const auto it = entry.asMap().find(key);
  return it == entry.asMap().end() ? nullptr : &it->second;
}

// Whether a whole-entry write only marks the writer's own entry of one execution terminal: its
// work may end after its lease did (the turn completed first), and the entry must not stay live.
bool finishesOwnEntry(const BackendValue& before, const BackendValue& after,
                      const std::string& uid) {
  const BackendValue* terminal = entryFieldOf(after, "terminal");
  const BackendValue* account = entryFieldOf(before, "accountId");
  if (!terminal || *terminal != BackendValue(true) || !account || *account != BackendValue(uid)) {
    return false;
  }
  const BackendValue* wasTerminal = entryFieldOf(before, "terminal");
  if (wasTerminal && *wasTerminal == BackendValue(true)) return false;
  for (const char* key :
       {"accountId", "sessionId", "messageId", "leaseFence", "executionEpoch", "executionId"}) {
    const BackendValue* was = entryFieldOf(before, key);
    const BackendValue* now = entryFieldOf(after, key);
    if (!was || !now || *was != *now) return false;
  }
  return true;
}

}  // namespace

void addBackendRealtimeRules(RealtimeAccessRules& rules,
                             std::function<const TurnLeaseHolder*()> leaseHolder,
                             std::shared_ptr<const HostSessionProofs> hostSessions) {
  // A host's presence entry is written whole, by its own account, for a host enrolled there, and
  // names that account and host; removing it is allowed.
  rules.add(contract::backendPath({"host_presence", "{accountId}", "{hostId}", "{rest=**}"}),
            [](const RealtimeAccessRequest& request) {
              if (isRead(request.operation)) return true;
              if (!request.params.at("rest").empty()) return false;
              const std::string& accountId = request.params.at("accountId");
              const std::string& hostId = request.params.at("hostId");
              if (!request.uid || *request.uid != accountId) return false;
              if (!request.after || request.after->isNull()) return true;
              if (!request.get(hostDevicePath(accountId, hostId))) return false;
              return presenceNames(*request.after, accountId, hostId);
            });
  // A new ingress entry is whole and well-formed, and its sender may write to the conversation.
  rules.add(std::string(kConversationIngressPattern), [](const RealtimeAccessRequest& request) {
    if (request.operation != AccessOperation::Create) return true;
    const std::optional<ConversationIngressEntry> entry =
        request.after
            ? ConversationIngressEntry::read(*request.after, request.params.at("accountId"),
                                             request.params.at("messageId"))
            : std::nullopt;
    return entry && callerIsMemberOf(request, entry->organizationId);
  });
  rules.add(
      contract::backendPath({"conversation_feed", "{organizationId}", "{projectId}", "{rest=**}"}),
      [](const RealtimeAccessRequest& request) {
        return isRead(request.operation) &&
               callerIsMemberOf(request, request.params.at("organizationId"));
      });
  // Members read a conversation's live entries; only the launch that holds the live lease of
  // the conversation key writes them, and only its own: a whole entry names that launch's
  // session, a patch goes into an entry that already does. The launch that wrote an entry may
  // still mark it terminal once its lease has ended. The session an entry names is the writer's
  // word: the write must come over a connection that proved that session to the host callables.
  rules.add(contract::backendPath({"conversation_runtime", "{organizationId}", "{projectId}",
                                   "{conversationId}", "{rest=**}"}),
            [leaseHolder = std::move(leaseHolder),
             hostSessions = std::move(hostSessions)](const RealtimeAccessRequest& request) {
              const std::string& organizationId = request.params.at("organizationId");
              if (!callerIsMemberOf(request, organizationId)) return false;
              if (isRead(request.operation)) return true;
              if (!request.uid || !hostSessions) return false;
              const auto provenHere = [&](const std::string& sessionId) {
                return hostSessions->proven(request.connection, *request.uid, sessionId);
              };
              const std::vector<std::string> rest = text::split(request.params.at("rest"), '/');
              if (rest.size() < 2 || rest[0] != "turns") return false;
              const TurnLeaseHolder* holder = leaseHolder ? leaseHolder() : nullptr;
              if (!holder || !*holder) return false;
              const std::string entryPath =
                  request.path.substr(0, request.path.size() - request.params.at("rest").size()) +
                  "turns/" + rest[1];
              const bool wholeEntry = rest.size() == 2;
              const bool removal = wholeEntry && (!request.after || request.after->isNull());
              const BackendValue entry = wholeEntry
                                             ? (request.after ? *request.after : BackendValue())
                                             : request.stored(entryPath);
              if (wholeEntry && !removal && request.before &&
                  finishesOwnEntry(*request.before, entry, *request.uid)) {
                const std::optional<std::string> wrote = sessionNamedBy(*request.before);
                if (wrote && provenHere(*wrote)) return true;
              }
              const std::optional<std::string> session = sessionNamedBy(entry);
              for (const RuntimeLeaseHolder& lease :
                   (*holder)(organizationId, request.params.at("projectId"),
                             request.params.at("conversationId"))) {
                if (lease.accountId != *request.uid || !provenHere(lease.sessionId)) continue;
                // Removing an entry needs no session; anything else names the holder's.
                if (removal) return true;
                if (session && *session == lease.sessionId) return true;
              }
              return false;
            });
}

namespace {

std::optional<std::string> metadataValue(const AccessRequest& request, std::string_view key) {
  if (!request.objectMetadata) return std::nullopt;
  for (const auto& [name, value] : *request.objectMetadata) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

void addBackendStorageRules(AccessRules& rules) {
  rules.add(std::string(kAccountsPattern), accountOwnerRule);
  // Attachments are named uniquely and written once: a member of the project adds them under
  // its own name and the project's members read them; nobody replaces an object, and only its
  // uploader removes it (an upload whose message failed).
  rules.add(contract::backendPath({"organizations", "{organizationId}", "projects", "{projectId}",
                                   "attachments", "{rest=**}"}),
            [](const AccessRequest& request) {
              const std::string& organizationId = request.params.at("organizationId");
              const std::string& projectId = request.params.at("projectId");
              if (!callerIsMemberOf(request, organizationId) ||
                  !isActiveMembership(request.get(
                      foundation::projectMemberPath(organizationId, projectId, *request.uid)))) {
                return false;
              }
              const bool uploader = metadataValue(request, "uploadedByAccountId") == request.uid;
              switch (request.operation) {
                case AccessOperation::Read:
                  return true;
                case AccessOperation::Create:
                  return uploader && metadataValue(request, "organizationId") == organizationId &&
                         metadataValue(request, "projectId") == projectId;
                case AccessOperation::Delete:
                  return uploader;
                case AccessOperation::Update:
                  break;
              }
              return false;
            });
}

}  // namespace trevix
