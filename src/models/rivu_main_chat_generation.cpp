/*
 * Converts a Main Chat generation and its four parts between Value maps and structs. The decoders
 * read through FieldReader and accept several keys for some fields, while toMap writes the first
 * key of each list. A part comes from its nested map when there is one; otherwise a FlatMap method
 * looks for it among the generation's top-level keys and hands the part's fromMap a map it can
 * read. Encoding nests the parts, so a document read flat is written nested.
 */
#include "models/rivu_main_chat_generation.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {
namespace {

// Any number cut to an integer; other kinds give absent (only a non-finite real fails).
std::optional<std::int64_t> cutNumber(const FieldReader& r, const FieldKeys& keys) {
  return fields::numberOf(r.value(keys), r.pathOf(keys));
}

// Keeps a missing key apart from a stored null: {} gives absent, while {"status": null} goes
// through fromPersistedValue and gives idle.
std::optional<RivuMainChatChangeStatus> statusIfKeyExists(const FieldReader& r, const char* key) {
  if (!r.has(key)) return std::nullopt;
  return fromPersistedValue<RivuMainChatChangeStatus>(r.value(key));
}

// Null gives absent, a list gives its map elements, and any other kind is a failure at this key.
// From [{"ok": true}, null, 3] one element is kept; from [3] comes an empty but present list.
std::optional<std::vector<Value>> checkResultsOf(const FieldReader& r) {
  const char* key = "checkResults";
  const Value& list = r.value(key);
  if (list.is_null()) return std::nullopt;
  if (!list.is_array()) r.fail("list", key);
  std::vector<Value> results;
  for (const Value& element : list) {
    if (element.is_object()) results.push_back(element);
  }
  return results;
}

// The nested part under `keys` when it is a map, else the part read from the flat map.
template <typename T, typename Flat>
std::shared_ptr<const T> nestedOrFlat(const FieldReader& r, const FieldKeys& keys, Flat flat) {
  // The nested map wins even when flat keys exist too. Null or another kind under these keys does
  // not fail here, it only leads to the flat reading below.
  if (r.value(keys).is_object()) return r.nested<T>(keys);
  // flat gets the whole generation map but not this reader's path, and returns a null pointer when
  // the part is not there.
  return flat(r.map());
}

// Looks at the generation's own keys first and then inside the nested checkpoint map, so
// {"latestCheckpoint": {"branch": "b1"}} gives "b1".
std::optional<std::string> branchOf(const FieldReader& r) {
  if (auto branch = r.optionalText({"branch", "branchRef", "currentBranch"})) return branch;
  const Value& checkpoint = r.value("latestCheckpoint");
  if (!checkpoint.is_object()) return std::nullopt;
  // The child path places a failure under latestCheckpoint instead of the generation's top level.
  // Only the key "branch" is tried there.
  return FieldReader(checkpoint, r.path().child("latestCheckpoint")).optionalText("branch");
}

// Replaces the key if it exists and adds it otherwise. Null is stored too, so it hides whatever a
// copied map held under that key.
void copyKey(Value& to, const char* key, const Value& value) {
  to[key] = value;
}

}  // namespace

// Reads a checkpoint from its own map or from the adjusted copy that checkpointFromFlatMap builds.
// "id" is listed before "checkpointId", which is why that method has to set id itself.
RivuMainChatCheckpoint RivuMainChatCheckpoint::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // Designators must follow the order of the struct's fields, and a field left out silently takes
  // its default. A new field therefore needs a line in the header, here and in toMap.
  return RivuMainChatCheckpoint{
      .id = r.text({"id", "checkpointId"}),
      .generationId = r.text("generationId"),
      .branch = r.text({"branch", "branchRef"}),
      .commitSha = r.text({"commitSha", "revision", "headRevision"}),
      .baseCommitSha = r.text({"baseCommitSha", "parentRevision"}),
      .message = r.text({"message", "summary"}),
      .paths = r.textList("paths"),
      .pushedToRemote = r.flag("pushedToRemote"),
      .createdByHostId = r.optionalText({"createdByHostId", "hostId"}),
      .createdByHostSessionId = r.optionalText({"createdByHostSessionId", "hostSessionId"}),
      .sourceMessageIds = r.optionalTextList("sourceMessageIds"),
      .workerOutcome = r.optionalText("workerOutcome"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
  };
}

// Writes the names listed first in fromMap, so a map read with "summary" comes back with "message"
// and can be decoded again.
Value RivuMainChatCheckpoint::toMap() const {
  return FieldWriter(13)
      .text("id", id)
      .text("generationId", generationId)
      .text("branch", branch)
      .text("commitSha", commitSha)
      .text("baseCommitSha", baseCommitSha)
      .text("message", message)
      .textList("paths", paths)
      .flag("pushedToRemote", pushedToRemote)
      .optionalText("createdByHostId", createdByHostId)
      .optionalText("createdByHostSessionId", createdByHostSessionId)
      .textList("sourceMessageIds", sourceMessageIds.value_or(std::vector<std::string>{}))
      .optionalText("workerOutcome", workerOutcome)
      .text("createdAtIso8601", createdAtIso8601)
      .take();
}

// Serves both a nested pull request and the flat generation map, which pullRequestFromFlatMap
// passes on unchanged. A number such as 12.9 is cut to 12, and a value that is not a number
// becomes 0.
RivuMainChatPullRequest RivuMainChatPullRequest::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuMainChatPullRequest{
      .providerRepositoryId = r.text("providerRepositoryId"),
      .pullRequestNumber = cutNumber(r, {"pullRequestNumber", "number"}).value_or(0),
      .pullRequestUrl = r.text({"pullRequestUrl", "url"}),
      .headBranch = r.text("headBranch"),
      .headSha = r.text({"headSha", "headRevision"}),
      .baseBranch = r.text("baseBranch"),
      .state = r.text("state", "draft"),
      .openedAtIso8601 = r.time("openedAtIso8601"),
      .updatedAtIso8601 = r.optionalTime("updatedAtIso8601"),
      .closedAtIso8601 = r.optionalTime("closedAtIso8601"),
  };
}

Value RivuMainChatPullRequest::toMap() const {
  return FieldWriter(10)
      .text("providerRepositoryId", providerRepositoryId)
      .integer("pullRequestNumber", pullRequestNumber)
      .text("pullRequestUrl", pullRequestUrl)
      .text("headBranch", headBranch)
      .text("headSha", headSha)
      .text("baseBranch", baseBranch)
      .text("state", state)
      .text("openedAtIso8601", openedAtIso8601)
      .optionalText("updatedAtIso8601", updatedAtIso8601)
      .optionalText("closedAtIso8601", closedAtIso8601)
      .take();
}

// Lists previewInstanceId before "id". That matters for the flat case, where the copied map still
// holds the generation's own id under "id".
RivuMainChatPreview RivuMainChatPreview::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuMainChatPreview{
      .previewInstanceId = r.text({"previewInstanceId", "instanceId", "id"}),
      .surfaceId = r.text("surfaceId"),
      .candidateRevision = r.text({"candidateRevision", "revision"}),
      .state = r.text("state", "requested"),
      .deploymentId = r.optionalText("deploymentId"),
      .checkResults = checkResultsOf(r),
      .evidence = r.optionalMap("evidence"),
      .url = r.optionalText("url"),
      .failureCode = r.optionalText("failureRivu"),
      .failureMessage = r.optionalText("failureMessage"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
  };
}

Value RivuMainChatPreview::toMap() const {
  Value results = Value::array();
  for (const Value& result : checkResults.value_or(std::vector<Value>{})) results.push_back(result);
  return FieldWriter(11)
      .text("previewInstanceId", previewInstanceId)
      .text("surfaceId", surfaceId)
      .text("candidateRevision", candidateRevision)
      .text("state", state)
      .optionalText("deploymentId", deploymentId)
      .value("checkResults", std::move(results))
      .map("evidence", evidence)
      .optionalText("url", url)
      .optionalText("failureRivu", failureCode)
      .optionalText("failureMessage", failureMessage)
      .text("updatedAtIso8601", updatedAtIso8601)
      .take();
}

// Decodes a nested authorization or the small map that mergeAuthorizationFromFlatMap builds. For
// status the key itself decides between absent and idle; createdAtIso8601 is an alternative for
// authorizedAtIso8601 and is written back under the latter name.
RivuMainChatMergeAuthorization RivuMainChatMergeAuthorization::fromMap(const Value& map,
                                                                       const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuMainChatMergeAuthorization{
      .id = r.text({"id", "authorizationId"}),
      .generationId = r.text("generationId"),
      .scopeRevision = r.number("scopeRevision"),
      .checkpointId = r.optionalText("checkpointId"),
      .headRevision = r.optionalText("headRevision"),
      .authorizedSourceMessageIds = r.optionalTextList("authorizedSourceMessageIds"),
      .status = statusIfKeyExists(r, "status"),
      .idempotent = r.flag("idempotent"),
      .authorizedByAccountId = r.text("authorizedByAccountId"),
      .authorizedAtIso8601 = r.text({"authorizedAtIso8601", "createdAtIso8601"}),
      .consumedAtIso8601 = r.optionalTime("consumedAtIso8601"),
      .revokedAtIso8601 = r.optionalTime("revokedAtIso8601"),
  };
}

Value RivuMainChatMergeAuthorization::toMap() const {
  return FieldWriter(12)
      .text("id", id)
      .text("generationId", generationId)
      .integer("scopeRevision", scopeRevision)
      .optionalText("checkpointId", checkpointId)
      .optionalText("headRevision", headRevision)
      .textList("authorizedSourceMessageIds",
                authorizedSourceMessageIds.value_or(std::vector<std::string>{}))
      .enumNameIfPresent("status", status)  // null would read back as idle
      .flag("idempotent", idempotent)
      .text("authorizedByAccountId", authorizedByAccountId)
      .text("authorizedAtIso8601", authorizedAtIso8601)
      .optionalText("consumedAtIso8601", consumedAtIso8601)
      .optionalText("revokedAtIso8601", revokedAtIso8601)
      .take();
}

// Rebuilds a checkpoint whose fields lie among the generation's top-level keys. It adjusts a copy,
// because map is const and also serves the generation's other fields; r keeps reading the
// original, so the overwrites cannot disturb later lookups.
std::shared_ptr<const RivuMainChatCheckpoint> RivuMainChatGeneration::checkpointFromFlatMap(
    const Value& map) {
  // No path is passed in, so failures are placed under mainChatGeneration whatever path the
  // generation itself was decoded with.
  const ValuePath path("mainChatGeneration");
  const FieldReader r(map, path);
  const auto id = r.optionalText({"checkpointId", "latestCheckpointId"});
  // The id decides whether a checkpoint exists: without one, or with an empty one, a headRevision
  // in the map stays the generation's alone.
  if (!id || id->empty()) return nullptr;
  Value copy = map;
  // The generation's own id sits under the same key. With id "g1" and checkpointId "c7", an
  // unchanged copy would give the checkpoint the id "g1".
  copy["id"] = *id;
  copy["commitSha"] = r.value({"commitSha", "headRevision"});
  return std::make_shared<const RivuMainChatCheckpoint>(
      RivuMainChatCheckpoint::fromMap(copy, path.child("latestCheckpoint")));
}

std::shared_ptr<const RivuMainChatPullRequest> RivuMainChatGeneration::pullRequestFromFlatMap(
    const Value& map) {
  const ValuePath path("mainChatGeneration");
  const FieldReader r(map, path);
  // Needs a number under this exact key. The text "12" or a bare "number" key yields no pull
  // request, although fromMap accepts "number" in a nested map; 0 is enough to pass.
  if (!r.value("pullRequestNumber").is_number()) return nullptr;
  return std::make_shared<const RivuMainChatPullRequest>(
      RivuMainChatPullRequest::fromMap(map, path.child("currentPullRequest")));
}

// Works like checkpointFromFlatMap: a non-empty previewInstanceId decides whether there is a
// preview, then a copy is adjusted for fromMap. Keys not overwritten, such as url and surfaceId,
// are read as they stand in the generation map.
std::shared_ptr<const RivuMainChatPreview> RivuMainChatGeneration::previewFromFlatMap(
    const Value& map) {
  const ValuePath path("mainChatGeneration");
  const FieldReader r(map, path);
  const auto instanceId = r.optionalText("previewInstanceId");
  if (!instanceId || instanceId->empty()) return nullptr;
  Value copy = map;
  copyKey(copy, "candidateRevision", r.value({"candidateRevision", "headRevision"}));
  // On the generation "state" can hold its own status, so previewState is listed first:
  // previewState "ready" with state "working" gives "ready".
  copyKey(copy, "state", r.value({"previewState", "state"}));
  // There is no second key here. The generation's updatedAtIso8601 is replaced even by null, so
  // its time cannot pass for the preview's.
  copyKey(copy, "updatedAtIso8601", r.value("previewUpdatedAtIso8601"));
  return std::make_shared<const RivuMainChatPreview>(
      RivuMainChatPreview::fromMap(copy, path.child("currentPreview")));
}

// Gathers the authorization from top-level keys with longer names, such as
// mergeAuthorizedByAccountId, and renames them to those fromMap reads. It exists only when
// mergeAuthorizationId is present and not empty.
std::shared_ptr<const RivuMainChatMergeAuthorization>
RivuMainChatGeneration::mergeAuthorizationFromFlatMap(const Value& map) {
  const ValuePath path("mainChatGeneration");
  const FieldReader r(map, path);
  const auto id = r.optionalText("mergeAuthorizationId");
  if (!id || id->empty()) return nullptr;
  // Starts from an empty object instead of a copy. A copy would bring along the generation's
  // "status", which fromMap would take for the authorization's; with the key missing,
  // statusIfKeyExists gives absent.
  Value flat = Value::object();
  flat["id"] = *id;
  // In this map "id" is the generation's own id, so it becomes the authorization's generationId.
  flat["generationId"] = r.value({"id", "generationId"});
  // With mergeAuthorizationScopeRevision 3 and scopeRevision 5 the result is 3; the generation's
  // own number is the second choice.
  flat["scopeRevision"] = r.value({"mergeAuthorizationScopeRevision", "scopeRevision"});
  flat["checkpointId"] = r.value("authorizedCheckpointId");
  flat["headRevision"] = r.value("authorizedHeadRevision");
  flat["authorizedSourceMessageIds"] = r.value("authorizedSourceMessageIds");
  flat["authorizedByAccountId"] = r.value("mergeAuthorizedByAccountId");
  flat["authorizedAtIso8601"] = r.value("mergeAuthorizedAtIso8601");
  flat["consumedAtIso8601"] = r.value("mergeAuthorizationConsumedAtIso8601");
  flat["revokedAtIso8601"] = r.value("mergeAuthorizationRevokedAtIso8601");
  return std::make_shared<const RivuMainChatMergeAuthorization>(
      RivuMainChatMergeAuthorization::fromMap(flat, path.child("mergeAuthorization")));
}

// Decodes a generation in nested or flat form. Each of the four parts goes through nestedOrFlat
// with the static method that knows its flat keys. generationNumber goes through cutNumber, so the
// text "7" gives absent where 7.9 gives 7. An absent number stays absent here, which lets callers
// tell it from 0.
RivuMainChatGeneration RivuMainChatGeneration::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuMainChatGeneration{
      .leaseFence = r.optionalNumber("leaseFence"),
      .leaseHostId = r.optionalText("leaseHostId"),
      .leaseSessionId = r.optionalText("leaseSessionId"),
      .id = r.text({"id", "generationId"}),
      .previewRequired = r.optionalFlag("previewRequired"),
      .executionPaused = r.optionalFlag("executionPaused"),
      .laneId = r.text("laneId", "project"),
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .generationNumber = cutNumber(r, {"generationNumber", "sequence"}),
      .scopeRevision = r.optionalNumber("scopeRevision"),
      .conversationId = r.optionalText("conversationId"),
      .sourceMessageIds = r.optionalTextList("sourceMessageIds"),
      .agentBackend = r.optionalText({"agentBackend", "provider"}),
      .workTier = r.optionalText("workTier"),
      .reasoningLevel = r.optionalText("reasoningLevel"),
      .status = r.tolerantEnum<RivuMainChatChangeStatus>({"status", "state"}),
      .mergePolicy = readMergePolicy(r, "mergePolicy"),
      .mergeAuthorizationState = r.optionalText("mergeAuthorizationState"),
      .branch = branchOf(r),
      .baseRevision = r.optionalText({"baseRevision", "baseCommitSha"}),
      .headRevision = r.optionalText({"headRevision", "commitSha"}),
      .preallocatedNextGeneration = r.optionalFlag("preallocatedNextGeneration"),
      .previousGenerationId = r.optionalText("previousGenerationId"),
      .previousMergeRecordId = r.optionalText("previousMergeRecordId"),
      .previousDiscardRecordId = r.optionalText("previousDiscardRecordId"),
      .nextGenerationId = r.optionalText("nextGenerationId"),
      .latestCheckpoint =
          nestedOrFlat<RivuMainChatCheckpoint>(r, "latestCheckpoint", checkpointFromFlatMap),
      .currentPullRequest = nestedOrFlat<RivuMainChatPullRequest>(
          r, {"currentPullRequest", "pullRequest"}, pullRequestFromFlatMap),
      .currentPreview =
          nestedOrFlat<RivuMainChatPreview>(r, {"currentPreview", "preview"}, previewFromFlatMap),
      .candidateReadyId = r.optionalText("candidateReadyId"),
      .candidateReadyRevision = r.optionalText("candidateReadyRevision"),
      .candidateReadyScopeRevision = r.optionalNumber("candidateReadyScopeRevision"),
      .candidateReadyAtIso8601 = r.optionalTime("candidateReadyAtIso8601"),
      .mergeAuthorization = nestedOrFlat<RivuMainChatMergeAuthorization>(
          r, "mergeAuthorization", mergeAuthorizationFromFlatMap),
      .mergeRecordId = r.optionalText("mergeRecordId"),
      .integratedRevision = r.optionalText({"integratedRevision", "mergedRevision"}),
      .mainLaneRevision = r.optionalText("mainLaneRevision"),
      .mergedAtIso8601 = r.optionalTime("mergedAtIso8601"),
      .discardAuthorizationId = r.optionalText("discardAuthorizationId"),
      .discardAuthorizationState = r.optionalText("discardAuthorizationState"),
      .discardRecordId = r.optionalText("discardRecordId"),
      .discardedAtIso8601 = r.optionalTime("discardedAtIso8601"),
      .failureCode = r.optionalText("failureRivu"),
      .failureMessage = r.optionalText("failureMessage"),
      .lastHandoffSummary = r.optionalText("lastHandoffSummary"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
  };
}

// Not an exact mirror of fromMap: an absent generationNumber or scopeRevision is written as 0, an
// absent mergePolicy as review and absent sourceMessageIds as [], so one decode and encode makes
// these defaults permanent. The lease fields, previewRequired and executionPaused are left out
// when absent.
Value RivuMainChatGeneration::toMap() const {
  return FieldWriter(49)
      .integerIfPresent("leaseFence", leaseFence)
      .textIfPresent("leaseHostId", leaseHostId)
      .textIfPresent("leaseSessionId", leaseSessionId)
      .text("id", id)
      .flagIfPresent("previewRequired", previewRequired)
      // Written so that a pause survives a result laid over the encoded generation.
      .flagIfPresent("executionPaused", executionPaused)
      .text("laneId", laneId)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .integer("generationNumber", generationNumber.value_or(0))
      .integer("scopeRevision", scopeRevision.value_or(0))
      .optionalText("conversationId", conversationId)
      .textList("sourceMessageIds", sourceMessageIds.value_or(std::vector<std::string>{}))
      .optionalText("agentBackend", agentBackend)
      .optionalText("workTier", workTier)
      .optionalText("reasoningLevel", reasoningLevel)
      .enumName("status", status)
      .enumName("mergePolicy", mergePolicy.value_or(RivuMergePolicy::review))
      .optionalText("mergeAuthorizationState", mergeAuthorizationState)
      .optionalText("branch", branch)
      .optionalText("baseRevision", baseRevision)
      .optionalText("headRevision", headRevision)
      .optionalFlag("preallocatedNextGeneration", preallocatedNextGeneration)
      .optionalText("previousGenerationId", previousGenerationId)
      .optionalText("previousMergeRecordId", previousMergeRecordId)
      .optionalText("previousDiscardRecordId", previousDiscardRecordId)
      .optionalText("nextGenerationId", nextGenerationId)
      .nested("latestCheckpoint", latestCheckpoint)
      .nested("currentPullRequest", currentPullRequest)
      .nested("currentPreview", currentPreview)
      .optionalText("candidateReadyId", candidateReadyId)
      .optionalText("candidateReadyRevision", candidateReadyRevision)
      .optionalInteger("candidateReadyScopeRevision", candidateReadyScopeRevision)
      .optionalText("candidateReadyAtIso8601", candidateReadyAtIso8601)
      .nested("mergeAuthorization", mergeAuthorization)
      .optionalText("mergeRecordId", mergeRecordId)
      .optionalText("integratedRevision", integratedRevision)
      .optionalText("mainLaneRevision", mainLaneRevision)
      .optionalText("mergedAtIso8601", mergedAtIso8601)
      .optionalText("discardAuthorizationId", discardAuthorizationId)
      .optionalText("discardAuthorizationState", discardAuthorizationState)
      .optionalText("discardRecordId", discardRecordId)
      .optionalText("discardedAtIso8601", discardedAtIso8601)
      .optionalText("failureRivu", failureCode)
      .optionalText("failureMessage", failureMessage)
      .optionalText("lastHandoffSummary", lastHandoffSummary)
      .text("createdAtIso8601", createdAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601)
      .take();
}

}  // namespace trevix
