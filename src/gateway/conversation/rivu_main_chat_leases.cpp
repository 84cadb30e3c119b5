// The host side of the Main Chat lane: watching the lane and its generations, and the lease of
// the current generation (claim, renewal, release, failure).
#include "gateway/conversation/rivu_main_chat_leases.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "backend/contract/failure_codes.h"
#include "backend/contract/main_chat_callables.h"
#include "base/field_reader.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_calls.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_document.h"
#include "gateway/core/stream_relay_p.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

// The path with placeholders instead of ids, handed to the measured snapshots beside the real
// reference.
constexpr std::string_view kLanePattern =
    "organizations/{organizationId}/projects/{projectId}/mainChatLanes/project";
// Names the operation both for the call and for the data-loss error of an answer that lacks a
// required value.
constexpr const char* kClaim = "claim-main-chat-change";
constexpr const char* kRenew = "renew-main-chat-change";

// Text that is not blank after trimming; the untrimmed value is kept.
std::string nonBlankMainChatText(const FieldReader& r, std::string_view key) {
  const Value& value = r.value(key);
  // The kind is tested first because get_ref needs a string; a value of another kind fails with
  // the same message as a blank one.
  if (!value.is_string() || text::isBlank(value.get_ref<const std::string&>())) {
    r.fail("a text that is not blank", key);
  }
  return value.get<std::string>();
}

// Reads the required values of a lease answer through a reader of the answer's policy: a miss is
// "data-loss" under the operation. Optional values go through the record reader instead, whose
// wrong kinds are type errors.
template <typename Read>
auto requiredLeaseValues(const Value& answer, const char* operation, Read read) {
  // Only a field read error is translated; any other exception from the read passes through
  // unchanged. The rethrow does not return, so the function's type comes from the read alone.
  try {
    return read(FieldReader(answer, ValuePath("mainChatLease"), contract::kAnswerReading));
  } catch (const FieldReadError&) {
    std::rethrow_exception(RivuConversationCalls::projectConversationError(
        std::string(backend_code::kDataLoss), operation));
  }
}

// The claim and every lease hold take their launch from here, so both present the same host,
// session and proof.
contract::HostLaunch mainChatLaunchOf(const RivuHostLaunchIdentity& identity) {
  return contract::HostLaunch{.hostId = identity.hostId(),
                              .sessionId = identity.sessionId(),
                              .hostProof = identity.hostProof()};
}

// An absent key or a value that does not equal true gives false, never an error. The claim relies
// on this to treat an answer without "available" as no lease.
bool leaseFlag(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && *it == true;
}

// Treats null like an absent key. The pointer refers into the map, so it must not be used after
// the map is changed or destroyed.
const Value* present(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

// A value of another kind counts as absent here, so callers skip it instead of failing.
const Value* mapAt(const Value& map, std::string_view key) {
  const Value* value = present(map, key);
  return value && value->is_object() ? value : nullptr;
}

// Timestamps are normalized on document data, the form snapshots already have, so a plain map is
// converted there and back.
Value normalized(Value map) {
  return toValue(RivuConversationCalls::normalizeTimestamps(documentDataFromValue(map)));
}

// Completes one source message of a lease answer so that it decodes as a conversation message. An
// entry holding only messageId "m1" and a body gets id "m1", author "user", empty timestamps and
// the lease's organization, project and conversation.
RivuProjectConversationMessage sourceMessage(const Value& entry, const std::string& organizationId,
                                             const std::string& projectId,
                                             const std::string& conversationId) {
  Value copy = entry;
  // "id" wins over "messageId"; with neither, no id is added and the message decoder decides.
  if (const Value* id = present(entry, "id")) {
    copy["id"] = *id;
  } else if (const Value* messageId = present(entry, "messageId")) {
    copy["id"] = *messageId;
  }
  // Set without looking at the entry, so a message cannot name another conversation than the one
  // its lease is for.
  copy["organizationId"] = organizationId;
  copy["projectId"] = projectId;
  copy["conversationId"] = conversationId;
  if (!present(entry, "author")) copy["author"] = "user";
  for (const char* key : {"createdAtIso8601", "updatedAtIso8601"}) {
    if (!present(entry, key)) copy[key] = "";
  }
  return RivuProjectConversationMessage::fromMap(copy);
}

// A copy of the answer's "discardAuthorization" map with the lease's place and the answer's id
// and status set.
std::optional<RivuMainChatDiscardAuthorization> discardAuthorizationOf(const Value& answer,
                                                                       const Value& place) {
  const Value* given = mapAt(answer, "discardAuthorization");
  if (!given) return std::nullopt;
  Value copy = *given;
  // Order matters: the place replaces the nested map's own values, and the id and status of the
  // outer answer are laid on last. If the map says status "a" and the answer says "b", the result
  // is decoded with "b"; a null in the answer leaves "a".
  for (const auto& [key, value] : place.items()) copy[key] = value;
  for (const char* key : {"discardAuthorizationId", "status"}) {
    if (const Value* value = present(answer, key)) copy[key] = *value;
  }
  return RivuMainChatDiscardAuthorization::fromMap(copy);
}

// Each snapshot as its record (with its place set), or absent while the document does not
// exist; a record that does not decode is the stream's error.
template <typename T>
auto documentRecords(std::string organization, std::string project, bool inLane) {
  // The ids are captured by value because the handler runs for later snapshots, after the
  // observing call has returned.
  return [organization = std::move(organization), project = std::move(project), inLane](
             const DocumentSnapshot& snapshot, StreamController<std::optional<T>>& out) {
    if (!snapshot.exists()) {
      out.add(std::nullopt);
      return;
    }
    // A decoding failure is sent into the stream instead of being thrown out of the handler, so
    // the listener is the one who sees it.
    try {
      DocumentData data = snapshot.data();
      // Written after the stored data is copied, so the document's own id and the observed place
      // win over fields of the same name in the document.
      data["id"] = BackendValue(snapshot.id());
      // Only generation records get a lane id; the lane record itself is decoded without one being
      // added.
      if (inLane) data["laneId"] = BackendValue("project");
      data["organizationId"] = BackendValue(organization);
      data["projectId"] = BackendValue(project);
      out.add(T::fromMap(toValue(RivuConversationCalls::normalizeTimestamps(std::move(data)))));
    } catch (...) {
      out.addError(std::current_exception());
    }
  };
}

}  // namespace

RivuMainChatLeases::RivuMainChatLeases(std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)) {}

// Checks both ids before anything is opened, then hands the lane stream registry a key and a
// factory instead of an open stream. The relay the factory builds turns each document snapshot
// into a lane record or an absent value.
Stream<std::optional<RivuMainChatLane>> RivuMainChatLeases::observeMainChatLane(
    std::string_view organizationId, std::string_view projectId) const {
  const std::string organization =
      RivuFoundationPaths::identifier(organizationId, "organizationId");
  const std::string project = RivuFoundationPaths::identifier(projectId, "projectId");
  const DocumentReference reference = RivuFoundationPaths::mainChatLane(organization, project);
  const std::string key = m_calls->documentStreamKey(reference);
  // Captures the services and not this object, so the factory can be run without the family being
  // alive.
  auto source = [documents = m_calls->backend()->services().documents,
                 telemetry = m_calls->registries()->telemetry, reference, organization, project] {
    internal::StreamRelayHandlers<DocumentSnapshot, std::optional<RivuMainChatLane>> handlers;
    handlers.open = [documents, telemetry, reference] {
      return RivuMeasuredFirestoreDocument::measuredSnapshots(
          documents, telemetry, reference, "main-chat-lane", std::string(kLanePattern));
    };
    handlers.data = documentRecords<RivuMainChatLane>(organization, project, false);
    return internal::relayStream(std::move(handlers));
  };
  return RivuConversationCalls::protectStream(
      "observe-main-chat-lane",
      m_calls->registries()->mainChatLaneStreams.observe(key, std::move(source)));
}

// Unlike the lane, a generation is not looked up in a registry: each call builds its own relay
// over the document's snapshots.
Stream<std::optional<RivuMainChatGeneration>> RivuMainChatLeases::observeMainChatGeneration(
    std::string_view generationId, std::string_view organizationId,
    std::string_view projectId) const {
  const std::string generation = RivuFoundationPaths::identifier(generationId, "generationId");
  const std::string organization =
      RivuFoundationPaths::identifier(organizationId, "organizationId");
  const std::string project = RivuFoundationPaths::identifier(projectId, "projectId");
  const DocumentReference reference =
      RivuFoundationPaths::mainChatGenerations(organization, project).document(generation);
  internal::StreamRelayHandlers<DocumentSnapshot, std::optional<RivuMainChatGeneration>> handlers;
  handlers.open = [documents = m_calls->backend()->services().documents, reference] {
    return documents->snapshots(reference);
  };
  handlers.data = documentRecords<RivuMainChatGeneration>(organization, project, true);
  return RivuConversationCalls::protectStream("observe-main-chat-generation",
                                              internal::relayStream(std::move(handlers)));
}

// Runs in up to three stages: an optional server read that proves a stopped lease belongs to this
// host, the claim call, and server reads of instructions sent by reference. Returns nothing when
// the stop does not match or the backend has no change available; otherwise the completed answer
// goes to the lease decoder.
QCoro::Task<std::optional<RivuMainChatLaneLease>> RivuMainChatLeases::claimMainChatChange(
    RivuHostLaunchIdentity identity, std::string organizationId, std::string projectId,
    std::optional<std::string> stopCleanupGenerationId,
    std::optional<std::int64_t> stopCleanupSequence) const {
  const std::string organization =
      RivuFoundationPaths::identifier(organizationId, "organizationId");
  const std::string project = RivuFoundationPaths::identifier(projectId, "projectId");
  const std::shared_ptr<DocumentStore> documents = m_calls->backend()->services().documents;
  // Keeps this object alive across the suspensions below, since the calls are reached through it
  // after the first one. The object must therefore be owned by a shared pointer.
  const auto self = shared_from_this();

  std::optional<contract::ClaimMainChatChange::StopCleanup> stopCleanup;
  // Without a generation id the whole check is skipped and an ordinary claim is sent, even if a
  // sequence was given.
  if (stopCleanupGenerationId) {
    const std::string generationId =
        RivuFoundationPaths::identifier(*stopCleanupGenerationId, "generationId");
    // Read from the server, because a cached copy could still show the lease as it was before the
    // stop.
    QCoro::Task<DocumentSnapshot> reading = documents->get(
        RivuFoundationPaths::mainChatGenerations(organization, project).document(generationId),
        Source::Server);
    const DocumentSnapshot snapshot = co_await std::move(reading);
    if (!snapshot.exists()) co_return std::nullopt;
    const Value stopped = toValue(snapshot.data());
    // Each of these may be absent or null; the condition below tests every pointer before using
    // it, so the order of its terms must be kept. Sequences are compared as numbers: for a
    // requested 7, a stored 7 or 7.0 matches, while 7.5 or 8 does not.
    const Value* sequence = present(stopped, "stopControlSequence");
    const Value* hostId = present(stopped, "leaseHostId");
    const Value* sessionId = present(stopped, "leaseSessionId");
    const Value* fence = present(stopped, "leaseFence");
    // Only the stop of this host's own lease, at the sequence asked for, is finished here; a fence
    // that is no integer names no lease the backend would match.
    if (!leaseFlag(stopped, "executionPaused") || !stopCleanupSequence || !sequence ||
        !sequence->is_number() || sequence->get<double>() != double(*stopCleanupSequence) ||
        !hostId || *hostId != identity.hostId() || !sessionId || !sessionId->is_string() ||
        !fence || !fields::integerOf(*fence)) {
      // Leaves before the claim is sent, so a stop that does not match never turns into an
      // ordinary claim for new work.
      co_return std::nullopt;
    }
    // The host had to equal the caller's, but the session is the one stored in the generation and
    // may differ from the caller's. This lets a later session of the same host finish a stop left
    // by an earlier one.
    stopCleanup = contract::ClaimMainChatChange::StopCleanup{
        .generationId = generationId,
        .sequence = *stopCleanupSequence,
        .fence = fields::integerOf(*fence),
        .sessionId = sessionId->get<std::string>()};
  }

  // The idempotency key is built from session and project alone: session "s1" and project "p1"
  // give "main-chat:s1:p1". Repeated claims in one session carry the same key, and a new session
  // gets a new one.
  contract::ClaimMainChatChange::Request request{
      .sessionBoundLease = true,
      .organizationId = organization,
      .projectId = project,
      .launch = mainChatLaunchOf(identity),
      .stopCleanup = std::move(stopCleanup),
      .idempotencyKey = "main-chat:" + identity.sessionId() + ":" + project};
  QCoro::Task<contract::MapAnswer> calling =
      self->m_calls->call<contract::ClaimMainChatChange>(std::move(request), kClaim);
  Value answer = (co_await std::move(calling)).map;
  // Tested before the messages are looked at, so an unavailable answer costs no instruction reads.
  if (!leaseFlag(answer, "available")) co_return std::nullopt;

  // Long instructions travel by reference: their full text is a document of the generation.
  Value resolved = Value::array();
  // A value that is not a list is left in the answer, where the lease decoder rejects it.
  if (const Value* messages = present(answer, "sourceMessages"); messages && messages->is_array()) {
    // An empty id is tolerated at this point because only messages sent by reference need it; the
    // lease decoder reports a missing generation id itself.
    const std::string generationId =
        answer.contains("generationId") && answer["generationId"].is_string()
            ? answer["generationId"].get<std::string>()
            : std::string();
    for (const Value& entry : *messages) {
      // Entries that are not maps are dropped here, as the decoder would also do.
      if (!entry.is_object()) continue;
      // A message already carrying its text is kept as it is. Everything is appended in the order
      // of the answer, so the instructions keep their sequence.
      if (!leaseFlag(entry, "bodyReference")) {
        resolved.push_back(entry);
        continue;
      }
      const Value* id = present(entry, "id");
      // One reference that cannot be resolved fails the whole claim, so the caller never gets a
      // lease whose instructions are silently incomplete.
      if (!id || !id->is_string() || generationId.empty()) {
        throw PlatformStateError("The full accepted Main Chat instruction is unavailable.");
      }
      QCoro::Task<DocumentSnapshot> reading = documents->get(
          RivuFoundationPaths::mainChatGenerations(organization, project)
              .document(RivuFoundationPaths::identifier(generationId, "generationId"))
              .collection("instructions")
              .document(RivuFoundationPaths::identifier(id->get<std::string>(), "id")),
          Source::Server);
      // References are read one after another, each finished before the next starts, which keeps
      // the list in order without sorting.
      const DocumentSnapshot full = co_await std::move(reading);
      if (!full.exists()) {
        throw PlatformStateError("The full accepted Main Chat instruction is unavailable.");
      }
      Value data = toValue(full.data());
      // The document replaces the reference entirely, so an id held only by the reference would be
      // lost unless it were copied over.
      if (!present(data, "id") && !present(data, "messageId")) data["id"] = *id;
      resolved.push_back(std::move(data));
    }
    // Assigned only after the loop, because the loop's list and entries point into this same
    // answer.
    answer["sourceMessages"] = std::move(resolved);
  }
  co_return decodeOptionalMainChatLease(answer, identity, organization, project);
}

// Builds a lease from a claim's answer in layers: the required values first, then the optional
// ones, then the generation and the discard records assembled from several parts of the answer.
// Organization, project, host and session come from the caller, not from the answer.
std::optional<RivuMainChatLaneLease> RivuMainChatLeases::decodeOptionalMainChatLease(
    const Value& answer, const RivuHostLaunchIdentity& identity, const std::string& organizationId,
    const std::string& projectId) {
  if (!leaseFlag(answer, "available")) return std::nullopt;
  const ValuePath path("mainChatLease");
  const FieldReader r(answer, path);
  struct Required {
    std::string conversationId, repositoryId, pathInRepository, laneId, generationId, agentBackend,
        workTier, reasoningLevel, leaseToken;
    std::int64_t scopeRevision = 0;
    std::int64_t fence = 0;
    Instant expiresAt{};
  };
  // Everything a lease cannot do without is read in one step, so a gap in any of it surfaces as a
  // data-loss error before the lease is filled. Scope revision and fence must be positive, and the
  // texts must not be blank.
  Required a = requiredLeaseValues(answer, kClaim, [](const FieldReader& q) {
    return Required{.conversationId = nonBlankMainChatText(q, "conversationId"),
                    .repositoryId = nonBlankMainChatText(q, "repositoryId"),
                    .pathInRepository = nonBlankMainChatText(q, "pathInRepository"),
                    .laneId = nonBlankMainChatText(q, "laneId"),
                    .generationId = nonBlankMainChatText(q, "generationId"),
                    .agentBackend = nonBlankMainChatText(q, "agentBackend"),
                    .workTier = nonBlankMainChatText(q, "workTier"),
                    .reasoningLevel = nonBlankMainChatText(q, "reasoningLevel"),
                    .leaseToken = nonBlankMainChatText(q, "leaseToken"),
                    .scopeRevision = contract::positiveCountField(q, "scopeRevision"),
                    .fence = contract::positiveCountField(q, "fence"),
                    .expiresAt = contract::instantField(q, "leaseExpiresAtIso8601")};
  });
  const std::string conversationId = a.conversationId;

  std::vector<RivuProjectConversationMessage> messages;
  if (const Value* given = present(answer, "sourceMessages")) {
    // A wrong kind for the list as a whole is an error, while single entries that are not maps are
    // left out.
    if (!given->is_array()) r.fail("list", "sourceMessages");
    for (const Value& entry : *given) {
      if (entry.is_object()) {
        messages.push_back(sourceMessage(entry, organizationId, projectId, conversationId));
      }
    }
  }

  RivuMainChatLaneLease lease;
  lease.organizationId = organizationId;
  lease.projectId = projectId;
  lease.repositoryId = std::move(a.repositoryId);
  lease.pathInRepository = std::move(a.pathInRepository);
  lease.conversationId = conversationId;
  lease.laneId = std::move(a.laneId);
  lease.generationId = std::move(a.generationId);
  lease.scopeRevision = a.scopeRevision;
  // The scope revision the lease was granted at is required and kept apart from the current one,
  // which may be absent.
  lease.currentScopeRevision = r.optionalNumber("currentScopeRevision");
  lease.stopCleanupSequence = r.optionalNumber("stopCleanupSequence");
  if (const Value* ids = present(answer, "sourceMessageIds")) {
    if (!ids->is_array()) r.fail("list", "sourceMessageIds");
    for (const Value& id : *ids) {
      // Ids that are not texts are skipped, so this list can be shorter than the one in the
      // answer.
      if (id.is_string()) lease.sourceMessageIds.push_back(id.get<std::string>());
    }
  }
  lease.sourceMessages = std::move(messages);
  lease.agentBackend = std::move(a.agentBackend);
  lease.workTier = std::move(a.workTier);
  lease.reasoningLevel = std::move(a.reasoningLevel);
  lease.mergePolicy = r.tolerantEnum<RivuMergePolicy>("mergePolicy");
  // The lease's status may come from "priorStatus"; the generation built below looks at "status"
  // only, so the two can differ.
  lease.status = r.tolerantEnum<RivuMainChatChangeStatus>({"priorStatus", "status"});
  // Recorded from the launch that made the claim; the later calls under this lease compare them
  // with the identity they are given.
  lease.hostId = identity.hostId();
  lease.sessionId = identity.sessionId();
  lease.leaseToken = std::move(a.leaseToken);
  lease.fence = a.fence;
  lease.expiresAt = a.expiresAt;
  lease.sessionBoundLease = r.flag("sessionBoundLease");
  lease.idempotent = r.flag("idempotent");

  // The generation: the answer's "generation" map with the whole answer laid over it.
  Value generation = mapAt(answer, "generation") ? answer.at("generation") : Value::object();
  // Values beside the nested map win over those inside it. If the map says scope revision 3 and
  // the answer says 4, the generation is decoded with 4.
  for (const auto& [key, value] : answer.items()) generation[key] = value;
  // Set after the overlay, so an "id" belonging to the answer itself cannot become the
  // generation's id.
  generation["id"] = lease.generationId;
  generation["laneId"] = lease.laneId;
  generation["organizationId"] = organizationId;
  generation["projectId"] = projectId;
  // Only the answer's own status counts here; one found just in the nested map is replaced.
  // Without it the generation is "localIntegrationAuthorized" when the answer carries such an
  // authorization as a map, and "working" otherwise.
  if (const Value* status = present(answer, "status")) {
    generation["status"] = *status;
  } else {
    generation["status"] =
        mapAt(answer, "localIntegrationAuthorization") ? "localIntegrationAuthorized" : "working";
  }
  for (const char* key : {"createdAtIso8601", "updatedAtIso8601"}) {
    if (!present(answer, key)) generation[key] = "";
  }
  lease.generation = RivuMainChatGeneration::fromMap(generation);

  if (const Value* local = mapAt(answer, "localIntegrationAuthorization")) {
    lease.localIntegrationAuthorization =
        RivuMainChatLocalIntegrationAuthorization::fromMap(*local);
  }
  // The lease's place, laid over the discard maps below so that both describe this generation at
  // this scope revision, whatever they say themselves.
  const Value place{{"organizationId", organizationId},
                    {"projectId", projectId},
                    {"laneId", lease.laneId},
                    {"generationId", lease.generationId},
                    {"scopeRevision", lease.scopeRevision}};
  lease.discardAuthorization = discardAuthorizationOf(answer, place);
  const Value* record = mapAt(answer, "discardRecord");
  const Value* next = mapAt(answer, "nextGeneration");
  // Both maps are needed, because the preparation's decoder throws without a next generation. With
  // only one of them the lease simply has no preparation.
  if (record && next) {
    Value copy = *record;
    for (const auto& [key, value] : place.items()) copy[key] = value;
    // Laid on after the place, so the answer's ids and status win over those of the record.
    for (const char* key : {"discardAuthorizationId", "discardRecordId", "status"}) {
      if (const Value* value = present(answer, key)) copy[key] = *value;
    }
    copy["nextGeneration"] = *next;
    if (const Value* prepared = present(*record, "preparedAtIso8601")) {
      copy["preparedAtIso8601"] = *prepared;
    }
    lease.discardPreparation = RivuMainChatDiscardPreparation::fromMap(copy);
  }
  lease.lastHandoffSummary = r.optionalText("lastHandoffSummary");
  return lease;
}

// Builds the proof of possession that renewal, release and failure send. Each of them calls it
// before its backend call, so a lease used by the wrong session sends nothing.
contract::MainChatLeaseHold RivuMainChatLeases::mainChatLeaseHold(
    const RivuHostLaunchIdentity& identity, const RivuMainChatLaneLease& lease) {
  // Both host and session must match: a lease claimed by an earlier session on the same host is
  // refused too.
  if (identity.hostId() != lease.hostId || identity.sessionId() != lease.sessionId) {
    throw RivuFoundationException("lease-session-mismatch", "main-chat-change",
                                  "This Main Chat change belongs to another Mac session.");
  }
  // Carries the scope revision the lease was claimed at, not the current one, together with the
  // token and the fence exactly as the lease holds them.
  return contract::MainChatLeaseHold{.organizationId = lease.organizationId,
                                     .projectId = lease.projectId,
                                     .laneId = lease.laneId,
                                     .generationId = lease.generationId,
                                     .scopeRevision = lease.scopeRevision,
                                     .launch = mainChatLaunchOf(identity),
                                     .leaseToken = lease.leaseToken,
                                     .fence = lease.fence};
}

// Merges an answer into the generation the lease already knows, so a partial answer is enough. The
// answer may hold the generation under "generation" or be the generation itself.
RivuMainChatGeneration RivuMainChatLeases::mainChatGenerationFromResult(
    const Value& answer, const RivuMainChatLaneLease& lease) {
  const Value& given = mapAt(answer, "generation") ? answer.at("generation") : answer;
  Value generation = lease.generation.toMap();
  // Copies nulls as well, so a null in the answer wipes the lease's value; the named keys below
  // are repaired afterwards.
  for (const auto& [key, value] : given.items()) generation[key] = value;
  // Gives the answer's value unless it is absent or null, and the lease's otherwise. With a lease
  // at scope revision 4, an answer holding null yields 4 and one holding 5 yields 5.
  const auto either = [&given](const char* key, Value fallback) {
    const Value* value = present(given, key);
    return value ? *value : std::move(fallback);
  };
  // Encoded a second time because the first copy has been overlaid by now, and its status may
  // already be the answer's null.
  const Value encoded = lease.generation.toMap();
  const Value* encodedStatus = present(encoded, "status");
  generation["id"] = either("id", lease.generationId);
  generation["laneId"] = either("laneId", lease.laneId);
  // Organization and project are always the lease's; the answer has no say in them.
  generation["organizationId"] = lease.organizationId;
  generation["projectId"] = lease.projectId;
  generation["scopeRevision"] = either("scopeRevision", lease.scopeRevision);
  Value ids = Value::array();
  for (const std::string& id : lease.sourceMessageIds) ids.push_back(id);
  generation["sourceMessageIds"] = either("sourceMessageIds", std::move(ids));
  generation["mergePolicy"] = either("mergePolicy", std::string(enumName(lease.mergePolicy)));
  // Three steps: the answer's status, then that of the lease's generation, then "active" when
  // neither has one.
  generation["status"] = either("status", encodedStatus ? *encodedStatus : Value("active"));
  // Timestamps are normalized after the merge, so values from the lease and from the answer reach
  // the decoder in the same form.
  return RivuMainChatGeneration::fromMap(normalized(std::move(generation)));
}

// Extends a lease and returns an updated copy. The hold is checked first, and the lease passed in
// serves as the base both for the merged generation and for everything the answer does not
// mention.
QCoro::Task<RivuMainChatLaneLease> RivuMainChatLeases::renewMainChatChange(
    RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease) const {
  contract::RenewMainChatChange::Request request{.hold = mainChatLeaseHold(identity, lease),
                                                .sessionBoundLease = true};
  QCoro::Task<contract::MapAnswer> calling =
      m_calls->call<contract::RenewMainChatChange>(std::move(request), kRenew);
  const Value answer = (co_await std::move(calling)).map;
  const FieldReader r(answer, ValuePath("mainChatLease"));
  RivuMainChatLaneLeaseChanges changes;
  // The one value a renewal cannot do without: an answer lacking the new expiry is a data-loss
  // error under the renewal's name, not a lease that keeps its old expiry.
  changes.expiresAt = requiredLeaseValues(answer, kRenew, [](const FieldReader& q) {
    return contract::instantField(q, "leaseExpiresAtIso8601");
  });
  // Must be set on every renewal, since the copy takes the status unconditionally.
  changes.status = r.tolerantEnum<RivuMainChatChangeStatus>("status");
  changes.generation = mainChatGenerationFromResult(answer, lease);
  changes.sessionBoundLease = r.flag("sessionBoundLease");
  changes.currentScopeRevision = r.optionalNumber("currentScopeRevision");
  // Uses the same overlay as a claim, with the place taken from the lease. An answer without this
  // map leaves it empty, and the lease then keeps the authorization it had.
  changes.discardAuthorization =
      discardAuthorizationOf(answer, Value{{"organizationId", lease.organizationId},
                                           {"projectId", lease.projectId},
                                           {"laneId", lease.laneId},
                                           {"generationId", lease.generationId},
                                           {"scopeRevision", lease.scopeRevision}});
  // Token, fence, source messages and any discard preparation are carried over untouched, because
  // the changes above do not set them.
  co_return lease.copyWith(changes);
}

QCoro::Task<void> RivuMainChatLeases::releaseMainChatChange(RivuHostLaunchIdentity identity,
                                                            RivuMainChatLaneLease lease,
                                                            std::string reason) const {
  // The hold is built before the reason is checked, so a lease of another session is reported
  // ahead of a bad reason.
  contract::ReleaseMainChatChange::Request request{
      .hold = mainChatLeaseHold(identity, lease),
      .reason = RivuConversationCalls::requiredValue(reason, "reason")};
  QCoro::Task<contract::ReleaseMainChatChange::Answer> calling =
      m_calls->call<contract::ReleaseMainChatChange>(std::move(request),
                                                     "release-main-chat-change");
  // The answer holds nothing the caller gets back, but it is still awaited so that a failed
  // release reaches the caller as an error.
  co_await std::move(calling);
}

// Reports the leased change as failed and returns the generation as the backend then describes it.
// No lease comes back, and the one passed in is not altered.
QCoro::Task<RivuMainChatGeneration> RivuMainChatLeases::failMainChatChange(
    std::string failureCode, std::string failureMessage, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  contract::FailMainChatChange::Request request{
      .hold = mainChatLeaseHold(identity, lease),
      .failureCode = RivuConversationCalls::requiredValue(failureCode, "failureRivu"),
      .failureMessage = RivuConversationCalls::requiredValue(failureMessage, "failureMessage")};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::FailMainChatChange>(std::move(request), "fail-main-chat-change");
  // The returned record is merged over the lease's generation, so fields the backend leaves out
  // keep their last known values.
  co_return mainChatGenerationFromResult((co_await std::move(calling)).record, lease);
}

}  // namespace trevix
