#include "backend/embedded/server/functions/conversation_turn_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/callable.h"
#include "backend/contract/conversation_paths.h"
#include "backend/contract/conversation_turn_callables.h"
#include "backend/contract/failure_codes.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/conversation_ingress_entry.h"
#include "backend/embedded/server/functions/conversation_records.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/main_chat_lease_p.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/run_lease_p.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/idempotency_ledger.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/field_reader.h"
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

namespace {

constexpr std::size_t kTurnLeaseTokenBytes = 32;
constexpr std::size_t kHistoryLength = 20;
constexpr std::string_view kProjectScope = "project";
constexpr std::string_view kAssistantAuthor = "planner";
constexpr std::string_view kRunAssistantAuthor = "worker";

constexpr std::string_view kLeaseLost =
    "This conversation turn lease was replaced or released; another claim holds the turn now.";
constexpr std::string_view kLeaseExpired = "This conversation turn lease is no longer valid.";

// ---- reading values ----

const Value* turnMemberOf(const Value& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> optionalTextOf(const Value& map, std::string_view key) {
  const Value* value = turnMemberOf(map, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool flagOf(const Value& map, std::string_view key) {
  const Value* value = turnMemberOf(map, key);
  return value && value->is_boolean() && value->get<bool>();
}

// ---- stored documents ----

void setText(DocumentData& data, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    data[std::string(key)] = BackendValue(*value);
  } else {
    data.erase(std::string(key));
  }
}

std::string ingressPath(std::string_view accountId) {
  return contract::conversationIngressPath(accountId);
}

// The lease fields of a message document while a turn holds it; an end clears them (the fence
// stays, and the conversation's fence counter keeps growing).
constexpr const char* kTurnHolderKeys[] = {"leaseHostId",       "leaseAccountId",
                                           "leaseSessionId",    "leaseTokenDigest",
                                           "sessionBoundLease", "leaseExpiresAtIso8601"};

// Whether a holder still binds its turn: before its expiry on the server's clock, and for a
// session-bound lease, while its session is the holder host's registered session.
bool isLiveHolder(ServerContext& context, const Value& holder, Instant now) {
  const std::optional<Instant> expiry = parseIso8601(storedText(holder, "leaseExpiresAtIso8601"));
  if (!expiry || *expiry <= now) return false;
  if (!flagOf(holder, "sessionBoundLease")) return true;
  const auto device =
      context.get(hostDevicePath(storedText(holder, "leaseAccountId"), storedText(holder, "leaseHostId")));
  if (!device) return false;
  const Value host = toValue(*device);
  return storedText(host, "status") == "active" &&
         storedText(host, "activeSessionId") == storedText(holder, "leaseSessionId");
}

Value activeTurnsOf(const DocumentData& conversation) {
  const auto it = conversation.find("activeTurns");
  if (it == conversation.end() || it->second.kind() != BackendValue::Kind::Map) {
    return Value::object();
  }
  return toValue(it->second);
}

// Forgets the scope's active turn when it is the message's, and the conversation's state with it.
void endActiveTurn(DocumentData& conversation, const std::string& scopeKey,
                   const std::string& messageId) {
  Value active = activeTurnsOf(conversation);
  if (storedText(active.value(scopeKey, Value::object()), "messageId") == messageId) {
    active.erase(scopeKey);
  }
  conversation["activeTurns"] = fromValue(active);
  conversation["state"] = BackendValue(active.empty() ? "idle" : "active");
  const auto activeMessage = conversation.find("activeMessageId");
  if (activeMessage != conversation.end() &&
      activeMessage->second.kind() == BackendValue::Kind::String &&
      activeMessage->second.asString() == messageId) {
    for (const char* key : {"activeMessageId", "activeHostId", "activeHostSessionId"}) {
      conversation.erase(key);
    }
  }
}

// A creation time after the conversation's latest message, so that messages written in one
// instant (several assistant messages of one publication) keep their order by time.
Instant nextMessageTime(const DocumentData& conversation, Instant now) {
  const auto latest = conversation.find("latestMessageAt");
  if (latest == conversation.end() || latest->second.kind() != BackendValue::Kind::Timestamp) {
    return now;
  }
  const Instant after = latest->second.asTimestamp() + std::chrono::microseconds(1);
  return after > now ? after : now;
}

// ---- a turn's address ----

struct TurnAddress {
  std::string organizationId;
  std::string projectId;
  std::string conversationId;
  std::string messageId;

  std::string conversation() const {
    return conversationPath(organizationId, projectId, conversationId);
  }
  std::string message() const {
    return messagePath(organizationId, projectId, conversationId, messageId);
  }
  // The conversation scheduler's scope of a turn: organization, project, conversation and the
  // target ticket or "project".
  std::string scope(const std::string& scopeKey) const {
    return organizationId + "/" + projectId + "/" + conversationId + "/" + scopeKey;
  }
};

TurnAddress turnAddressOf(const contract::TurnMessageAddress& given) {
  return TurnAddress{given.organizationId, given.projectId, given.conversationId,
                     given.messageId};
}

// ---- claims ----

enum class Disposition { grant, deferred, retired };

struct ClaimDecision {
  Disposition disposition = Disposition::retired;
  std::string name;    // of a retirement: "cleared", "missing", "finished", "invalid-scope"
  std::string reason;  // for the host's log
  // The message's ingress entry has served its purpose and is removed.
  bool consumed = false;
  DocumentData message;
  DocumentData conversation;
  Value project;
  std::string scopeKey;
};

ClaimDecision retired(std::string name, std::string reason, bool consumed) {
  ClaimDecision decision;
  decision.name = std::move(name);
  decision.reason = std::move(reason);
  decision.consumed = consumed;
  return decision;
}

ClaimDecision deferred(std::string reason) {
  ClaimDecision decision;
  decision.disposition = Disposition::deferred;
  decision.reason = std::move(reason);
  return decision;
}

// Whether the message was sent before its conversation was last cleared.
bool clearedSince(const Value& message, const Value& conversation,
                  std::optional<std::int64_t> expectedGeneration) {
  const std::int64_t generation = storedInteger(conversation, "conversationGeneration");
  if (storedInteger(message, "conversationGeneration") < generation) return true;
  if (expectedGeneration && *expectedGeneration < generation) return true;
  const std::optional<Instant> clearedAt = parseIso8601(storedText(conversation, "clearedAtIso8601"));
  const std::optional<Instant> createdAt = parseIso8601(storedText(message, "createdAtIso8601"));
  return clearedAt && createdAt && *createdAt <= *clearedAt;
}

// Whether a host's published capabilities let it run work on the repository.
bool servesRepository(const Value& device, const std::string& repositoryId) {
  const Value* capabilities = turnMemberOf(device, "capabilities");
  if (!capabilities || !flagOf(*capabilities, "canExecuteRuns")) return false;
  const Value* repositories = turnMemberOf(*capabilities, "materializedRepositoryIds");
  if (!repositories || !repositories->is_array()) return false;
  return std::any_of(repositories->begin(), repositories->end(), [&](const Value& id) {
    return id.is_string() && id.get<std::string>() == repositoryId;
  });
}

// Whether another Mac of the account that has the repository's source could take the turn now:
// its registered session may execute work and its realtime presence shows that session online.
// A Mac without the source would answer from an empty scratch folder, so it leaves the turn to it.
bool anotherHostServes(ServerContext& context, const AuthenticatedHost& host,
                       const std::string& repositoryId) {
  if (repositoryId.empty() || servesRepository(host.device, repositoryId)) return false;
  const Query devices(
      CollectionReference(contract::backendPath({"accounts", host.accountId, "devices"})));
  for (const StoredDocument& stored : context.query(devices)) {
    if (!stored.data) continue;
    const std::string hostId = stored.path.substr(stored.path.rfind('/') + 1);
    if (hostId == host.hostId) continue;
    const Value device = toValue(*stored.data);
    const std::string sessionId = storedText(device, "activeSessionId");
    const Value* eligible = turnMemberOf(device, "sessionEligible");
    if (storedText(device, "status") != "active" || sessionId.empty() ||
        !storedText(device, "revokedAtIso8601").empty() ||
        (eligible && eligible->is_boolean() && !eligible->get<bool>()) ||
        !servesRepository(device, repositoryId)) {
      continue;
    }
    const Value presence =
        toValue(context.realtimeGet(contract::hostPresencePath(host.accountId, hostId)));
    if (flagOf(presence, "online") && storedText(presence, "sessionId") == sessionId) return true;
  }
  return false;
}

// What a claim of the message by this launch gets. `named` claims (a work signal named the
// message) are refused outright for a message of another account; recovery claims skip it.
ClaimDecision decide(ServerContext& context, const AuthenticatedHost& host,
                     const TurnAddress& address, std::optional<std::int64_t> expectedGeneration,
                     const std::set<std::string>& excludedScopes, Instant now) {
  if (!isActiveMembership(
          context.get(organizationMembershipPath(address.organizationId, host.accountId)))) {
    return retired("invalid-scope", "This account no longer belongs to the organization.", true);
  }
  const std::optional<DocumentData> project =
      context.get(projectPath(address.organizationId, address.projectId));
  if (!project) return retired("invalid-scope", "The project is no longer available.", true);

  const std::optional<DocumentData> stored = context.get(address.message());
  if (!stored) {
    // An admitted entry becomes its message right after it is written; until then it waits.
    const BackendValue entry =
        context.realtimeGet(ingressPath(host.accountId) + "/" + address.messageId);
    if (ConversationIngressEntry::read(entry, host.accountId, address.messageId)) {
      return deferred("The message is still being stored.");
    }
    return retired("missing", "The message does not exist.", true);
  }
  const Value message = toValue(*stored);
  if (storedText(message, "author") != "user" ||
      storedText(message, "createdByAccountId") != host.accountId) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "Only a Mac of the message's sender answers this message.");
  }
  const std::string state = storedText(message, "dispatchState");
  if (state == "responded") return retired("finished", "The message was answered.", true);
  if (state != "queued" && state != "claimed") {
    // A failed message may be sent again; its entry stays for that.
    return retired("finished", "The message is not waiting for an answer.", false);
  }
  const std::optional<DocumentData> conversation = context.get(address.conversation());
  if (!conversation) return retired("missing", "The conversation does not exist.", true);
  const Value thread = toValue(*conversation);
  if (clearedSince(message, thread, expectedGeneration)) {
    return retired("cleared", "The conversation was cleared after this message.", true);
  }
  const std::optional<std::string> ticketId = optionalTextOf(message, "targetTicketId");
  if (ticketId &&
      !context.get(contract::ticketPath(address.organizationId, address.projectId, *ticketId))) {
    return retired("invalid-scope", "The message's ticket is no longer available.", true);
  }
  const std::string scopeKey = ticketId.value_or(std::string(kProjectScope));
  if (excludedScopes.contains(address.scope(scopeKey))) {
    return deferred("This Mac is already running a turn of this thread.");
  }
  const Value* controls = turnMemberOf(thread, "executionControls");
  const Value* control = controls ? turnMemberOf(*controls, scopeKey) : nullptr;
  if (const std::string controlState = control ? storedText(*control, "state") : std::string();
      controlState == "paused" || controlState == "stopping") {
    return deferred("This thread is paused.");
  }
  const Value active = activeTurnsOf(*conversation).value(scopeKey, Value());
  if (active.is_object() && isLiveHolder(context, active, now)) {
    // A launch that lost the answer to its claim may claim again; anybody else waits.
    const bool sameHolder = storedText(active, "messageId") == address.messageId &&
                            storedText(active, "leaseHostId") == host.hostId &&
                            storedText(active, "leaseSessionId") == host.sessionId;
    if (!sameHolder) return deferred("This thread is answering another message.");
  }
  if (anotherHostServes(context, host, storedText(*project, "repositoryId"))) {
    return deferred("Another Mac of this account has this project's source.");
  }
  ClaimDecision decision;
  decision.disposition = Disposition::grant;
  decision.message = *stored;
  decision.conversation = *conversation;
  decision.project = toValue(*project);
  decision.scopeKey = scopeKey;
  return decision;
}

// The messages before this one in the turn's scope, oldest first.
Value historyOf(ServerContext& context, const TurnAddress& address, const Value& message) {
  const std::int64_t sequence = storedInteger(message, "conversationSequence");
  const std::optional<std::string> ticketId = optionalTextOf(message, "targetTicketId");
  const std::vector<StoredDocument> documents =
      context.query(Query(CollectionReference(address.conversation() + "/messages"))
                        .orderBy("conversationSequence"));
  std::vector<Value> earlier;
  for (const StoredDocument& document : documents) {
    if (!document.data) continue;
    Value item = answerOf(*document.data);
    if (storedInteger(item, "conversationSequence") >= sequence) break;
    if (optionalTextOf(item, "targetTicketId") != ticketId) continue;
    item["conversationId"] = address.conversationId;
    earlier.push_back(std::move(item));
  }
  Value history = Value::array();
  const std::size_t from = earlier.size() > kHistoryLength ? earlier.size() - kHistoryLength : 0;
  for (std::size_t i = from; i < earlier.size(); ++i) history.push_back(std::move(earlier[i]));
  return history;
}

Value ticketContextOf(const Value& ticket, const std::string& ticketId) {
  Value context{{"ticketId", ticketId}};
  for (const char* key : {"rivu", "title", "description", "state", "currentRunId",
                          "createdAtIso8601", "updatedAtIso8601", "completedAtIso8601"}) {
    if (const Value* value = turnMemberOf(ticket, key); value && value->is_string()) {
      context[key] = *value;
    }
  }
  return context;
}

Value grant(ServerContext& context, const AuthenticatedHost& host, const TurnAddress& address,
            ClaimDecision& decision, bool sessionBound, bool conversationScoped, Instant now) {
  DocumentData& message = decision.message;
  DocumentData& conversation = decision.conversation;
  const std::string token = base64UrlEncode(secureRandomBytes(kTurnLeaseTokenBytes));
  const std::int64_t fence = storedInteger(conversation, "lastTurnFence") + 1;
  const std::int64_t execution = storedInteger(conversation, "lastExecutionSequence") + 1;
  const std::string expiresAt = (now + kTurnLeaseDuration).toIso8601();

  message["dispatchState"] = BackendValue("claimed");
  message["leaseHostId"] = BackendValue(host.hostId);
  message["leaseAccountId"] = BackendValue(host.accountId);
  message["leaseSessionId"] = BackendValue(host.sessionId);
  message["leaseTokenDigest"] = BackendValue(sha256Hex(token));
  message["leaseFence"] = BackendValue(fence);
  message["leaseExpiresAtIso8601"] = BackendValue(expiresAt);
  message["sessionBoundLease"] = BackendValue(sessionBound);
  message["executionSequence"] = BackendValue(execution);
  storeTime(message, "claimedAt", now);
  storeTime(message, "updatedAt", now);
  context.set(address.message(), message);

  Value active = activeTurnsOf(conversation);
  active[decision.scopeKey] = Value{{"messageId", address.messageId},
                                    {"leaseHostId", host.hostId},
                                    {"leaseAccountId", host.accountId},
                                    {"leaseSessionId", host.sessionId},
                                    {"fence", fence},
                                    {"leaseExpiresAtIso8601", expiresAt},
                                    {"sessionBoundLease", sessionBound}};
  conversation["activeTurns"] = fromValue(active);
  conversation["state"] = BackendValue("active");
  conversation["activeMessageId"] = BackendValue(address.messageId);
  conversation["activeHostId"] = BackendValue(host.hostId);
  conversation["activeHostSessionId"] = BackendValue(host.sessionId);
  conversation["lastTurnFence"] = BackendValue(fence);
  conversation["lastExecutionSequence"] = BackendValue(execution);
  storeTime(conversation, "updatedAt", now);
  context.set(address.conversation(), conversation);

  const Value stored = toValue(message);
  const Value thread = toValue(conversation);
  const Value& project = decision.project;
  Value answer{{"available", true},
               {"organizationId", address.organizationId},
               {"projectId", address.projectId},
               {"repositoryId", storedText(project, "repositoryId")},
               {"pathInRepository", turnMemberOf(project, "pathInRepository") &&
                                            !text::isBlank(storedText(project, "pathInRepository"))
                                        ? storedText(project, "pathInRepository")
                                        : std::string(".")},
               {"conversationId", address.conversationId},
               {"messageId", address.messageId},
               {"messageBody", storedText(stored, "body")}};
  std::string provider = text::trim(storedText(stored, "requestedProvider"));
  if (provider.empty()) provider = text::trim(storedText(thread, "preferredAgentBackend"));
  answer["provider"] = provider.empty() ? std::string("codex") : provider;
  const std::string workTier = storedText(thread, "workTier");
  const std::string reasoning = storedText(thread, "reasoningLevel");
  answer["workTier"] = text::isBlank(workTier) ? std::string("normal") : workTier;
  answer["reasoningLevel"] = text::isBlank(reasoning) ? std::string("medium") : reasoning;
  if (const auto tier = optionalTextOf(thread, "serviceTier")) answer["serviceTier"] = *tier;
  answer["hostId"] = host.hostId;
  answer["sessionId"] = host.sessionId;
  answer["leaseToken"] = token;
  answer["fence"] = fence;
  answer["leaseExpiresAtIso8601"] = expiresAt;
  answer["sessionBoundLease"] = sessionBound;
  answer["conversationScopedLease"] = conversationScoped;
  answer["history"] = historyOf(context, address, stored);
  if (const auto summary = optionalTextOf(thread, "lastHandoffSummary")) {
    answer["lastHandoffSummary"] = *summary;
  }
  if (const auto policy = context.get(foundation::workPolicyPath(address.organizationId))) {
    answer["workPolicy"] = answerOf(*policy);
  }
  // The Main Chat lane as it stands, for a turn that may carry its messages into the project.
  if (const auto lane =
          context.get(main_chat::lanePath(address.organizationId, address.projectId))) {
    answer["mainChatLane"] = answerOf(*lane);
  }
  Value contexts = Value::array();
  const std::optional<std::string> ticketId = optionalTextOf(stored, "targetTicketId");
  if (ticketId) {
    if (const auto ticket = context.get(
            contract::ticketPath(address.organizationId, address.projectId, *ticketId))) {
      contexts.push_back(ticketContextOf(toValue(*ticket), *ticketId));
    }
  }
  answer["ticketContexts"] = std::move(contexts);
  answer["messageAttachments"] =
      stored.contains("attachments") ? realtimeList(stored["attachments"]) : Value::array();
  if (!answer["messageAttachments"].is_array()) answer["messageAttachments"] = Value::array();
  if (ticketId) answer["targetTicketId"] = *ticketId;
  if (const auto sketchId = optionalTextOf(stored, "targetSketchId")) {
    answer["targetSketchId"] = *sketchId;
  }
  answer["executionSequence"] = execution;
  answer["messageConversationSequence"] = storedInteger(stored, "conversationSequence");
  answer["messageCreatedAtIso8601"] = storedText(stored, "createdAtIso8601");
  answer["conversationGeneration"] = storedInteger(thread, "conversationGeneration");
  return answer;
}

contract::ConversationRecordAnswer notGranted(const ClaimDecision& decision) {
  if (decision.disposition == Disposition::deferred) {
    return {Value{{"available", false}, {"deferred", true}, {"reason", decision.reason}}};
  }
  return {Value{{"available", false},
                {"retired", true},
                {"disposition", decision.name},
                {"reason", decision.reason}}};
}

void consumeSignal(ServerContext& context, const std::string& accountId,
                   const std::string& messageId) {
  context.realtimeSet(ingressPath(accountId) + "/" + messageId, BackendValue());
}

// The caller's ingress entries with their message addresses, oldest first.
std::vector<TurnAddress> waitingMessages(ServerContext& context, const std::string& accountId) {
  const Value entries = toValue(context.realtimeGet(ingressPath(accountId)));
  std::vector<std::pair<std::pair<std::int64_t, std::string>, TurnAddress>> found;
  if (!entries.is_object()) return {};
  for (const auto& [key, entry] : entries.items()) {
    TurnAddress address{storedText(entry, "organizationId"), storedText(entry, "projectId"),
                        storedText(entry, "conversationId"), key};
    if (!isDocumentIdentifier(address.organizationId) || !isDocumentIdentifier(address.projectId) ||
        !isDocumentIdentifier(address.conversationId) || !isDocumentIdentifier(key)) {
      continue;
    }
    found.push_back({{storedInteger(entry, "createdAtMillis"), key}, std::move(address)});
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TurnAddress> addresses;
  for (auto& [order, address] : found) addresses.push_back(std::move(address));
  return addresses;
}

contract::ConversationRecordAnswer claimProjectConversationTurn(
    ServerContext& context, contract::ClaimProjectConversationTurn::Request request) {
  const AuthenticatedHost host = requireRegisteredHost(context, request.launch);
  const bool sessionBound = request.sessionBoundLease;
  const bool conversationScoped = request.conversationScopedLease;
  const std::set<std::string> excluded(request.excludedConversationScopes.begin(),
                                       request.excludedConversationScopes.end());
  const Instant now = context.clock().now();

  if (request.signal) {
    const TurnAddress address = turnAddressOf(request.signal->address);
    const std::optional<std::int64_t> expected = request.signal->expectedConversationGeneration;
    ClaimDecision decision = decide(context, host, address, expected, excluded, now);
    if (decision.disposition != Disposition::grant) {
      if (decision.consumed) consumeSignal(context, host.accountId, address.messageId);
      return notGranted(decision);
    }
    Value answer = grant(context, host, address, decision, sessionBound, conversationScoped, now);
    context.commit();
    writeFeedEntry(context, decision.message);
    return {std::move(answer)};
  }

  // A recovery claim: the oldest waiting message this launch may take.
  for (const TurnAddress& address : waitingMessages(context, host.accountId)) {
    ClaimDecision decision;
    try {
      decision = decide(context, host, address, std::nullopt, excluded, now);
    } catch (const CallableError&) {
      continue;
    }
    if (decision.disposition == Disposition::retired) {
      if (decision.consumed) consumeSignal(context, host.accountId, address.messageId);
      continue;
    }
    if (decision.disposition == Disposition::deferred) continue;
    Value answer = grant(context, host, address, decision, sessionBound, conversationScoped, now);
    context.commit();
    writeFeedEntry(context, decision.message);
    return {std::move(answer)};
  }
  return {Value{{"available", false}}};
}

// ---- calls under a turn lease ----

struct HeldTurn {
  AuthenticatedHost host;
  TurnAddress address;
  std::int64_t fence = 0;
  std::string tokenDigest;
  DocumentData message;
  DocumentData conversation;
  std::string scopeKey;
};

// The caller, its identity and its lease, before anything is read.
HeldTurn turnCaller(ServerContext& context, const contract::ConversationTurnHold& hold) {
  HeldTurn held;
  held.address = turnAddressOf(hold.address);
  requireActiveMember(context, held.address.organizationId);
  held.host = requireRegisteredHost(context, hold.launch);
  held.tokenDigest = sha256Hex(hold.leaseToken);
  held.fence = hold.fence;
  return held;
}

// The message and its conversation, when the caller's lease is the turn's current, live lease.
void requireCurrentTurn(ServerContext& context, HeldTurn& held) {
  const std::optional<DocumentData> message = context.get(held.address.message());
  if (!message)
    throw CallableError(std::string(backend_code::kNotFound),
                        "This message is no longer available.");
  const Value stored = toValue(*message);
  if (storedText(stored, "dispatchState") != "claimed" ||
      storedInteger(stored, "leaseFence") != held.fence ||
      storedText(stored, "leaseHostId") != held.host.hostId ||
      storedText(stored, "leaseSessionId") != held.host.sessionId ||
      !sameDigest(storedText(stored, "leaseTokenDigest"), held.tokenDigest)) {
    throw CallableError(std::string(backend_code::kAborted), std::string(kLeaseLost));
  }
  if (!isLiveHolder(context, stored, context.clock().now())) {
    throw CallableError(std::string(backend_code::kAborted), std::string(kLeaseExpired));
  }
  const std::optional<DocumentData> conversation = context.get(held.address.conversation());
  if (!conversation)
    throw CallableError(std::string(backend_code::kNotFound),
                        "This conversation is no longer available.");
  held.message = *message;
  held.conversation = *conversation;
  held.scopeKey = optionalTextOf(stored, "targetTicketId").value_or(std::string(kProjectScope));
}

void clearTurnHolder(DocumentData& message) {
  for (const char* key : kTurnHolderKeys) message.erase(key);
}

using AssistantMessage = contract::TurnAssistantMessage;

// The messages in the order of their sequence numbers.
std::vector<AssistantMessage> inSequence(std::vector<AssistantMessage> messages) {
  std::stable_sort(
      messages.begin(), messages.end(),
      [](const AssistantMessage& a, const AssistantMessage& b) { return a.sequence < b.sequence; });
  return messages;
}

// Where the assistant messages of one execution go, and what they carry.
struct AssistantTarget {
  std::string organizationId;
  std::string projectId;
  std::string conversationId;
  std::optional<std::string> targetTicketId;
  std::optional<std::string> inReplyToMessageId;
  std::optional<std::int64_t> conversationGeneration;
  std::string executionId;
  // What a message's document id is made of with its item id: the same for every publication of
  // one execution, whatever id its publisher gives it.
  std::string messageScope;
  std::string author;
  std::optional<std::string> provider;
  std::string hostId;
};

// The execution of the held turn, as its claim numbered it.
std::string turnExecution(const HeldTurn& held) {
  return "execution-" + std::to_string(storedInteger(held.message, "executionSequence"));
}

std::string assistantMessageId(const AssistantTarget& target, const AssistantMessage& item) {
  return "assistant-" + sha256Hex(target.messageScope + "\n" + item.id).substr(0, 40);
}

// Writes the messages into the conversation in their order: each keeps its place (conversation
// sequence) from its first publication, later publications update its text, and a completed
// message is never taken back to an unfinished one. Returns the written documents.
std::vector<DocumentData> writeAssistantMessages(ServerContext& context, DocumentData& conversation,
                                                 const AssistantTarget& target,
                                                 const std::vector<AssistantMessage>& messages,
                                                 Instant now) {
  std::vector<DocumentData> written;
  std::int64_t sequence = storedInteger(conversation, "lastConversationSequence");
  for (const AssistantMessage& item : messages) {
    const std::string id = assistantMessageId(target, item);
    const std::string path =
        messagePath(target.organizationId, target.projectId, target.conversationId, id);
    std::optional<DocumentData> stored = context.get(path);
    DocumentData message;
    if (stored) {
      message = *stored;
      const auto completed = message.find("assistantCompleted");
      if (completed != message.end() && completed->second.kind() == BackendValue::Kind::Boolean &&
          completed->second.asBool() && !item.completed) {
        continue;
      }
    } else {
      sequence += 1;
      const Instant createdAt = nextMessageTime(conversation, now);
      message = DocumentData{
          {"id", BackendValue(id)},
          {"organizationId", BackendValue(target.organizationId)},
          {"projectId", BackendValue(target.projectId)},
          {"conversationId", BackendValue(target.conversationId)},
          {"author", BackendValue(target.author)},
          {"createdByHostId", BackendValue(target.hostId)},
          {"assistantMessageId", BackendValue(item.id)},
          {"jobId", BackendValue(target.executionId)},
          {"conversationSequence", BackendValue(sequence)},
          {"feedSortKey", BackendValue(feedSortKey(createdAt, sequence))},
      };
      setText(message, "inReplyToMessageId", target.inReplyToMessageId);
      setText(message, "targetTicketId", target.targetTicketId);
      if (target.conversationGeneration) {
        message["conversationGeneration"] = BackendValue(*target.conversationGeneration);
      }
      storeTime(message, "createdAt", createdAt);
      conversation["lastConversationSequence"] = BackendValue(sequence);
      conversation["latestMessageId"] = BackendValue(id);
      conversation["latestMessageAuthor"] = BackendValue(target.author);
      storeTime(conversation, "latestMessageAt", createdAt);
    }
    message["body"] = BackendValue(item.text);
    message["assistantSequence"] = BackendValue(item.sequence);
    message["assistantPhase"] = BackendValue(item.phase);
    message["assistantCompleted"] = BackendValue(item.completed);
    message["isStreaming"] = BackendValue(!item.completed);
    setText(message, "provider", target.provider);
    storeTime(message, "updatedAt", now);
    context.set(path, message);
    written.push_back(std::move(message));
  }
  return written;
}

AssistantTarget turnTarget(const HeldTurn& held, std::string executionId,
                           std::optional<std::string> provider) {
  const Value message = toValue(held.message);
  const Value* generation = turnMemberOf(message, "conversationGeneration");
  return AssistantTarget{
      .organizationId = held.address.organizationId,
      .projectId = held.address.projectId,
      .conversationId = held.address.conversationId,
      .targetTicketId = optionalTextOf(message, "targetTicketId"),
      .inReplyToMessageId = held.address.messageId,
      .conversationGeneration = generation && generation->is_number_integer()
                                    ? std::optional<std::int64_t>(generation->get<std::int64_t>())
                                    : std::nullopt,
      .executionId = std::move(executionId),
      // The host names its live publications by their first item and its completion by the
      // claim's execution: one execution's item stays one message.
      .messageScope = turnExecution(held),
      .author = std::string(kAssistantAuthor),
      .provider = std::move(provider),
      .hostId = held.host.hostId,
  };
}

// What the end of a turn writes after its own commit: the feed entries of every message it
// wrote, and for an answered message the end of its work signal.
struct TurnEffects {
  std::vector<DocumentData> messages;
  std::vector<std::string> removedFeedEntries;
  std::optional<std::pair<std::string, std::string>> consumedSignal;  // account, message

  void apply(ServerContext& context) const {
    for (const std::string& entry : removedFeedEntries) context.realtimeSet(entry, BackendValue());
    for (const DocumentData& message : messages) writeFeedEntry(context, message);
    if (consumedSignal) consumeSignal(context, consumedSignal->first, consumedSignal->second);
  }
};

template <typename Request>
using TurnEnd = Value (*)(ServerContext&, const Request& request, HeldTurn& held,
                          TurnEffects& effects);

// Runs an end of a turn once: a repeat with the same lease (token and fence) gets the first
// answer again, even though the lease is gone by then.
template <typename Request>
contract::ConversationRecordAnswer endTurn(ServerContext& context, const Request& request,
                                           std::string callable, TurnEnd<Request> end) {
  HeldTurn held = turnCaller(context, request.hold);
  const IdempotencyLedger::Key key{std::move(callable), ledgerOwner(context.caller()),
                                   "turn:" + held.address.scope(held.address.messageId) + ":" +
                                       std::to_string(held.fence) + ":" + held.tokenDigest};
  if (std::optional<Value> answered = context.ledger().answer(key)) return {std::move(*answered)};
  requireCurrentTurn(context, held);
  TurnEffects effects;
  Value answer = end(context, request, held, effects);
  context.set(held.address.message(), held.message);
  context.set(held.address.conversation(), held.conversation);
  // The record commits with the turn's end, or neither does.
  context.commit([&] { context.ledger().record(key, answer); });
  effects.apply(context);
  return {std::move(answer)};
}

void settleTurn(HeldTurn& held, Instant now) {
  clearTurnHolder(held.message);
  storeTime(held.message, "updatedAt", now);
  endActiveTurn(held.conversation, held.scopeKey, held.address.messageId);
  storeTime(held.conversation, "updatedAt", now);
}

void keepHandoffSummary(HeldTurn& held, const std::optional<std::string>& summary) {
  if (summary) held.conversation["lastHandoffSummary"] = BackendValue(*summary);
}

// A turn's final answer that its completion's reply repeats.
bool answeredByReply(const AssistantMessage& item, const std::optional<std::string>& body) {
  return body && item.phase == "final_answer" && text::trim(item.text) == text::trim(*body);
}

Value completeTurn(ServerContext& context,
                   const contract::CompleteProjectConversationTurn::Request& request,
                   HeldTurn& held, TurnEffects& effects) {
  const Instant now = context.clock().now();
  const std::optional<std::string>& provider = request.provider;
  const std::optional<std::string>& model = request.model;
  const std::optional<std::string>& reasoning = request.reasoningLevel;
  const std::optional<std::string>& acceptedTicketId = request.acceptedTicketId;
  const std::optional<std::string>& proposalDraftId = request.proposalDraftId;
  const std::optional<std::string>& body = request.body;

  if (request.assistantMessages) {
    const AssistantTarget target = turnTarget(held, turnExecution(held), provider);
    std::vector<AssistantMessage> kept;
    for (const AssistantMessage& item : inSequence(*request.assistantMessages)) {
      if (!answeredByReply(item, body)) {
        kept.push_back(item);
        continue;
      }
      // The reply below says it: the item's live copy goes, so the answer shows once.
      const std::string id = assistantMessageId(target, item);
      const std::string path =
          messagePath(target.organizationId, target.projectId, target.conversationId, id);
      if (!context.get(path)) continue;
      context.remove(path);
      effects.removedFeedEntries.push_back(
          feedEntriesPath(target.organizationId, target.projectId,
                          feedScopeOf(target.conversationId, target.targetTicketId)) +
          "/" + id);
    }
    effects.messages = writeAssistantMessages(context, held.conversation, target, kept, now);
  }
  held.message["dispatchState"] = BackendValue("responded");
  storeTime(held.message, "respondedAt", now);
  setText(held.message, "acceptedTicketId", acceptedTicketId);
  setText(held.message, "proposalDraftId", proposalDraftId);
  settleTurn(held, now);
  keepHandoffSummary(held, request.handoffSummary);
  held.conversation["pendingMessageCount"] = BackendValue(
      std::max<std::int64_t>(storedInteger(held.conversation, "pendingMessageCount") - 1, 0));
  effects.messages.push_back(held.message);
  effects.consumedSignal =
      std::pair{storedText(toValue(held.message), "createdByAccountId"), held.address.messageId};
  if (acceptedTicketId || proposalDraftId) return answerOf(held.message);

  // The answer itself: one message of the assistant after the user's.
  const std::int64_t sequence = storedInteger(held.conversation, "lastConversationSequence") + 1;
  const Instant createdAt = nextMessageTime(held.conversation, now);
  const std::string replyId = "reply-" + sha256Hex(held.address.messageId).substr(0, 40);
  const Value asked = toValue(held.message);
  DocumentData reply{
      {"id", BackendValue(replyId)},
      {"organizationId", BackendValue(held.address.organizationId)},
      {"projectId", BackendValue(held.address.projectId)},
      {"conversationId", BackendValue(held.address.conversationId)},
      {"author", BackendValue(std::string(kAssistantAuthor))},
      {"body", BackendValue(*body)},
      {"inReplyToMessageId", BackendValue(held.address.messageId)},
      {"createdByHostId", BackendValue(held.host.hostId)},
      {"conversationSequence", BackendValue(sequence)},
      {"feedSortKey", BackendValue(feedSortKey(createdAt, sequence))},
  };
  setText(reply, "provider", provider);
  setText(reply, "model", model);
  setText(reply, "reasoningLevel", reasoning);
  setText(reply, "handoffSummary", request.handoffSummary);
  setText(reply, "targetTicketId", optionalTextOf(asked, "targetTicketId"));
  if (const Value* generation = turnMemberOf(asked, "conversationGeneration")) {
    reply["conversationGeneration"] = fromValue(*generation);
  }
  storeTime(reply, "createdAt", createdAt);
  storeTime(reply, "updatedAt", createdAt);
  context.set(messagePath(held.address.organizationId, held.address.projectId,
                          held.address.conversationId, replyId),
              reply);
  held.message["responseMessageId"] = BackendValue(replyId);
  effects.messages.back() = held.message;
  held.conversation["lastConversationSequence"] = BackendValue(sequence);
  held.conversation["latestMessageId"] = BackendValue(replyId);
  held.conversation["latestMessageAuthor"] = BackendValue(std::string(kAssistantAuthor));
  storeTime(held.conversation, "latestMessageAt", createdAt);
  effects.messages.push_back(reply);
  Value answer = answerOf(reply);
  answer["conversationId"] = held.address.conversationId;
  return answer;
}

Value failTurn(ServerContext& context, const contract::FailProjectConversationTurn::Request& request,
               HeldTurn& held, TurnEffects& effects) {
  const Instant now = context.clock().now();
  held.message["dispatchState"] = BackendValue("errors");
  held.message["failureRivu"] = BackendValue(request.failureCode.value_or(std::string()));
  held.message["failureMessage"] = BackendValue(request.failureMessage.value_or(std::string()));
  storeTime(held.message, "failedAt", now);
  settleTurn(held, now);
  keepHandoffSummary(held, request.handoffSummary);
  effects.messages.push_back(held.message);
  return Value{{"messageId", held.address.messageId}, {"dispatchState", "errors"}};
}

Value releaseTurn(ServerContext& context,
                  const contract::ReleaseProjectConversationTurn::Request& request, HeldTurn& held,
                  TurnEffects& effects) {
  const Instant now = context.clock().now();
  held.message["dispatchState"] = BackendValue("queued");
  storeTime(held.message, "releasedAt", now);
  settleTurn(held, now);
  keepHandoffSummary(held, request.handoffSummary);
  effects.messages.push_back(held.message);
  return Value{{"messageId", held.address.messageId}, {"dispatchState", "queued"}};
}

contract::ConversationRecordAnswer completeProjectConversationTurn(
    ServerContext& context, contract::CompleteProjectConversationTurn::Request request) {
  return endTurn(context, request, "completeProjectConversationTurn", &completeTurn);
}

contract::ConversationRecordAnswer failProjectConversationTurn(
    ServerContext& context, contract::FailProjectConversationTurn::Request request) {
  return endTurn(context, request, "failProjectConversationTurn", &failTurn);
}

contract::ConversationRecordAnswer releaseProjectConversationTurn(
    ServerContext& context, contract::ReleaseProjectConversationTurn::Request request) {
  return endTurn(context, request, "releaseProjectConversationTurn", &releaseTurn);
}

contract::ConversationRecordAnswer publishProjectConversationMessages(
    ServerContext& context, contract::PublishProjectConversationMessages::Request request) {
  HeldTurn held = turnCaller(context, request.hold);
  const std::string& executionId = request.publication.executionId;
  const std::optional<std::string>& provider = request.publication.provider;
  const std::vector<AssistantMessage> messages = inSequence(request.publication.assistantMessages);
  requireCurrentTurn(context, held);
  const Instant now = context.clock().now();
  std::vector<DocumentData> written = writeAssistantMessages(
      context, held.conversation, turnTarget(held, executionId, provider), messages, now);
  if (!written.empty()) context.set(held.address.conversation(), held.conversation);
  context.commit();
  for (const DocumentData& message : written) writeFeedEntry(context, message);
  return {Value{{"published", written.size()}}};
}

contract::ConversationRecordAnswer publishRunMessages(ServerContext& context,
                                                      contract::PublishRunMessages::Request request) {
  const std::string& executionId = request.publication.executionId;
  const std::optional<std::string>& provider = request.publication.provider;
  const std::vector<AssistantMessage> messages = inSequence(request.publication.assistantMessages);
  run_lease::HeldLease held = run_lease::leaseCaller(context, request.hold);
  run_lease::requireCurrentLease(context, held);
  const Value& run = held.run;
  const std::string& organizationId = request.hold.organizationId;
  const std::string projectId = storedText(run, "projectId");
  const std::string ticketId = storedText(run, "ticketId");
  if (!isDocumentIdentifier(projectId) || !isDocumentIdentifier(ticketId)) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "The run has no ticket to publish to.");
  }
  // A run's messages go to its ticket's thread of the Main Chat.
  const std::string conversationAt =
      conversationPath(organizationId, projectId, std::string(kProjectScope));
  const Instant now = context.clock().now();
  DocumentData conversation =
      context.get(conversationAt)
          .value_or(newConversation(organizationId, projectId, kProjectScope,
                                    context.requireAccount(), now));
  const AssistantTarget target{
      .organizationId = organizationId,
      .projectId = projectId,
      .conversationId = std::string(kProjectScope),
      .targetTicketId = ticketId,
      .inReplyToMessageId = std::nullopt,
      .conversationGeneration = std::nullopt,
      .executionId = executionId,
      .messageScope = executionId,
      .author = std::string(kRunAssistantAuthor),
      .provider = provider,
      .hostId = request.hold.launch.hostId,
  };
  std::vector<DocumentData> written =
      writeAssistantMessages(context, conversation, target, messages, now);
  if (!written.empty()) {
    storeTime(conversation, "updatedAt", now);
    context.set(conversationAt, conversation);
  }
  context.commit();
  for (const DocumentData& message : written) writeFeedEntry(context, message);
  return {Value{{"published", written.size()}}};
}

// The launches holding a live lease over a conversation key's runtime entries: the live turns of
// the conversation and the live lease of the Main Chat change carrying it; for "ticket-<id>", the
// live turn of the Main Chat that targets the ticket and the live lease of the ticket's current
// run.
std::vector<RuntimeLeaseHolder> liveRuntimeHolders(ServerContext& context,
                                                   const std::string& organizationId,
                                                   const std::string& projectId,
                                                   const std::string& conversationKey) {
  std::vector<RuntimeLeaseHolder> holders;
  const Instant now = context.clock().now();
  const auto holderOf = [](const Value& lease) {
    return RuntimeLeaseHolder{storedText(lease, "leaseAccountId"), storedText(lease, "leaseSessionId")};
  };
  const auto addTurns = [&](const std::string& conversationId,
                            const std::optional<std::string>& scope) {
    const std::optional<DocumentData> conversation =
        context.get(conversationPath(organizationId, projectId, conversationId));
    if (!conversation) return;
    const Value active = activeTurnsOf(*conversation);
    for (const auto& [key, holder] : active.items()) {
      if (scope && key != *scope) continue;
      if (holder.is_object() && isLiveHolder(context, holder, now)) {
        holders.push_back(holderOf(holder));
      }
    }
  };
  constexpr std::string_view kTicketPrefix = "ticket-";
  if (!conversationKey.starts_with(kTicketPrefix)) {
    addTurns(conversationKey, std::nullopt);
    const std::optional<DocumentData> lane =
        context.get(main_chat::lanePath(organizationId, projectId));
    const std::string generationId =
        lane ? storedText(toValue(*lane), "currentGenerationId") : std::string();
    if (!isDocumentIdentifier(generationId)) return holders;
    const std::optional<DocumentData> generation =
        context.get(main_chat::generationPath(organizationId, projectId, generationId));
    if (!generation) return holders;
    const Value change = toValue(*generation);
    const std::string changeConversation = storedText(change, "conversationId");
    if ((changeConversation.empty() ? std::string(kProjectScope) : changeConversation) ==
            conversationKey &&
        run_lease::holdsLiveLease(context, change, now)) {
      holders.push_back(holderOf(change));
    }
    return holders;
  }
  const std::string ticketId = conversationKey.substr(kTicketPrefix.size());
  if (!isDocumentIdentifier(ticketId)) return holders;
  addTurns(std::string(kProjectScope), ticketId);
  const std::optional<DocumentData> ticket =
      context.get(contract::ticketPath(organizationId, projectId, ticketId));
  const std::string runId = ticket ? storedText(toValue(*ticket), "currentRunId") : std::string();
  if (!isDocumentIdentifier(runId)) return holders;
  const std::optional<DocumentData> run = context.get(run_lease::runPath(organizationId, runId));
  if (!run) return holders;
  const Value stored = toValue(*run);
  if (storedText(stored, "ticketId") == ticketId && run_lease::holdsLiveLease(context, stored, now)) {
    holders.push_back(holderOf(stored));
  }
  return holders;
}

}  // namespace

HeldConversationTurn requireHeldConversationTurn(ServerContext& context,
                                                 const contract::ConversationTurnHold& hold) {
  HeldTurn held = turnCaller(context, hold);
  requireCurrentTurn(context, held);
  return HeldConversationTurn{.accountId = held.host.accountId,
                              .hostId = held.host.hostId,
                              .sessionId = held.host.sessionId,
                              .scopeKey = held.scopeKey,
                              .message = toValue(held.message),
                              .conversation = toValue(held.conversation)};
}

HeldConversationTurn requireHeldConversationTurn(ServerContext& context, const Value& payload) {
  std::optional<contract::ConversationTurnHold> hold;
  try {
    hold = contract::ConversationTurnHold::readFrom(contract::payloadReader(payload));
  } catch (const FieldReadError& error) {
    throw CallableError(error.code(), error.message());
  }
  return requireHeldConversationTurn(context, *hold);
}

FunctionModule conversationTurnFunctions() {
  return [](FunctionRegistry& registry) {
    registry.setTurnLeaseHolder(
        [contexts = registry.backendContexts()](
            const std::string& organizationId, const std::string& projectId,
            const std::string& conversationId) -> std::vector<RuntimeLeaseHolder> {
          const std::unique_ptr<ServerContext> context = contexts();
          if (!context) return {};
          return liveRuntimeHolders(*context, organizationId, projectId, conversationId);
        });
    // Signed in first, as the host's own calls: a stranger learns nothing from how a claim's
    // payload is refused.
    registry.addCallable<contract::ClaimProjectConversationTurn>(
        &claimProjectConversationTurn, CallableOptions{.signedIn = true});
    registry.addCallable<contract::CompleteProjectConversationTurn>(
        &completeProjectConversationTurn);
    registry.addCallable<contract::FailProjectConversationTurn>(&failProjectConversationTurn);
    registry.addCallable<contract::ReleaseProjectConversationTurn>(
        &releaseProjectConversationTurn);
    registry.addCallable<contract::PublishProjectConversationMessages>(
        &publishProjectConversationMessages);
    registry.addCallable<contract::PublishRunMessages>(&publishRunMessages);
  };
}

}  // namespace trevix
