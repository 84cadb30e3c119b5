/*
 * Checks the decoding of main chat generations, their nested parts and the lane that refers to
 * them. The records accept several spellings: alternative keys, parts given as nested maps or as
 * flat keys on the generation, and status names in varied notation. Whatever the input looked
 * like, toMap writes one nested form, and many tests decode that form again to show that nothing
 * changes meaning on the second pass. The delicate cases are absent, null and empty values, which
 * often decode differently although they look alike.
 */
#include "models/rivu_main_chat_generation.h"
#include "base/field_reader.h"

#include "models/rivu_main_chat_lane.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using S = RivuMainChatChangeStatus;

// The parts are given as nested maps under their main keys because that is what toMap writes. Flat
// or alternative keys would decode as well but would come back under other names, so they are
// tested separately below.
Value generationSample() {
  return parseJson(R"({"leaseFence":3,"leaseHostId":"h1","leaseSessionId":"s1","id":"g1",
    "previewRequired":true,"executionPaused":true,"laneId":"project","organizationId":"o1",
    "projectId":"p1","generationNumber":4,"scopeRevision":7,"conversationId":"c1",
    "sourceMessageIds":["m1","m2"],"agentBackend":"codex","workTier":"normal",
    "reasoningLevel":"high","status":"review","mergePolicy":"automatic",
    "mergeAuthorizationState":"authorized","branch":"rivu/main-chat","baseRevision":"b0",
    "headRevision":"h9","preallocatedNextGeneration":false,"previousGenerationId":"g0",
    "previousMergeRecordId":null,"previousDiscardRecordId":null,"nextGenerationId":null,
    "latestCheckpoint":{"id":"cp1","generationId":"g1","branch":"rivu/main-chat",
      "commitSha":"h9","baseCommitSha":"b0","message":"Change","paths":["a.dart"],
      "pushedToRemote":true,"createdByHostId":"h1","createdByHostSessionId":"s1",
      "sourceMessageIds":["m1"],"workerOutcome":"ready","createdAtIso8601":"t"},
    "currentPullRequest":{"providerRepositoryId":"42","pullRequestNumber":12,
      "pullRequestUrl":"https://github.com/acme/app/pull/12","headBranch":"rivu/main-chat",
      "headSha":"h9","baseBranch":"main","state":"open","openedAtIso8601":"t",
      "updatedAtIso8601":null,"closedAtIso8601":null},
    "currentPreview":{"previewInstanceId":"pi","surfaceId":"web","candidateRevision":"h9",
      "state":"ready","deploymentId":null,"checkResults":[{"name":"boot","ok":true}],
      "evidence":{"shots":1},"url":"https://preview","failureRivu":null,"failureMessage":null,
      "updatedAtIso8601":"t"},
    "candidateReadyId":"cr","candidateReadyRevision":"h9","candidateReadyScopeRevision":7,
    "candidateReadyAtIso8601":"t",
    "mergeAuthorization":{"id":"ma","generationId":"g1","scopeRevision":7,"checkpointId":"cp1",
      "headRevision":"h9","authorizedSourceMessageIds":["m1"],"status":"mergeAuthorized",
      "idempotent":false,"authorizedByAccountId":"a1","authorizedAtIso8601":"t",
      "consumedAtIso8601":null,"revokedAtIso8601":null},
    "mergeRecordId":null,"integratedRevision":null,"mainLaneRevision":null,
    "mergedAtIso8601":null,"discardAuthorizationId":null,"discardAuthorizationState":null,
    "discardRecordId":null,"discardedAtIso8601":null,"failureRivu":null,"failureMessage":null,
    "lastHandoffSummary":"Did it","createdAtIso8601":"c","updatedAtIso8601":"u"})");
}

// Takes JSON text, so it cannot express values JSON lacks, such as NaN; the test that needs one
// builds its map directly.
RivuMainChatGeneration generation(const char* json) {
  return RivuMainChatGeneration::fromMap(parseJson(json));
}

}  // namespace

namespace testing {
// The empty generation is encoded first, because a decode and encode pass adds defaults such as
// the "review" policy.
INSTANTIATE_TEST_SUITE_P(
    MainChat, RecordRoundTrip,
    ::testing::Values(roundTripCase<RivuMainChatGeneration>("generation", generationSample()),
                      roundTripCase<RivuMainChatGeneration>(
                          "empty generation",
                          RivuMainChatGeneration::fromMap(Value::object()).toMap())),
    roundTripCaseName);
}  // namespace testing

namespace {

// Status names are matched without regard to case, separators or outer spaces, so "waiting for
// host" and " waitingForHost " give the same status. Some names are synonyms: "merging" means
// integrating, and both spellings of cancelled become errors. Unknown text and values that are not
// text fall back to idle without throwing.
TEST(RivuMainChatChangeStatusTest, FromPersistedValue) {
  const struct {
    Value value;
    S expected;
  } cases[] = {
      {"READY_FOR_MERGE", S::mergeAuthorized},
      {"merging", S::integrating},
      {"canceled", S::errors},
      {"Cancelled", S::errors},
      {"LOCAL-INTEGRATION-AUTHORIZED", S::localIntegrationAuthorized},
      {"waiting for host", S::waitingForHost},
      {" waitingForHost ", S::waitingForHost},
      {"mergeQueued", S::mergeQueued},
      {"unknown", S::idle},
      {3, S::idle},
      {Value(), S::idle},
      {true, S::idle},
  };
  for (const auto& c : cases) {
    // Names the input of the current row, since the line of a failed check is the same for each of
    // them.
    SCOPED_TRACE(toJson(c.value));
    EXPECT_EQ(fromPersistedValue<S>(c.value), c.expected);
  }
}

TEST(RivuMainChatGenerationTest, DefaultsAndPolicies) {
  const auto empty = RivuMainChatGeneration::fromMap(Value::object());
  EXPECT_EQ(empty.laneId, "project");
  EXPECT_EQ(empty.status, S::idle);
  // An absent policy stays absent in memory and turns into "review" only on encoding. After one
  // pass through the map form the two can no longer be told apart.
  EXPECT_FALSE(empty.mergePolicy.has_value());
  const Value encoded = empty.toMap();
  EXPECT_EQ(encoded["mergePolicy"], "review");
  EXPECT_EQ(encoded["generationNumber"], 0);
  EXPECT_EQ(encoded["scopeRevision"], 0);
  EXPECT_EQ(encoded["sourceMessageIds"], Value::array());
  // A pause that was never stated is left out instead of being written as false or null.
  EXPECT_FALSE(encoded.contains("executionPaused"));

  // An explicit null policy is already review after decoding, unlike a missing key.
  EXPECT_EQ(generation(R"({"mergePolicy": null})").mergePolicy, RivuMergePolicy::review);
  // From here on each map uses an alternative key: state for status, generationId for id, provider
  // for agentBackend and mergedRevision for integratedRevision.
  EXPECT_EQ(generation(R"({"state": "Working"})").status, S::working);
  EXPECT_EQ(generation(R"({"generationId": "g2"})").id, "g2");
  EXPECT_EQ(generation(R"({"provider": "claude"})").agentBackend, "claude");
  EXPECT_EQ(generation(R"({"mergedRevision": "x"})").integratedRevision, "x");
}

// Numbers are cut to whole ones, and text is not converted: "4" leaves the number absent, which
// then encodes as 0.
TEST(RivuMainChatGenerationTest, GenerationNumberIsCutOrAbsent) {
  const auto text = generation(R"({"generationNumber": "4"})");
  EXPECT_EQ(text.generationNumber, std::nullopt);
  EXPECT_EQ(text.toMap()["generationNumber"], 0);
  EXPECT_EQ(generation(R"({"sequence": 4.0})").generationNumber, 4);
  // generationNumber is preferred over sequence, and 5.9 is cut to 5, not rounded to 6.
  EXPECT_EQ(generation(R"({"generationNumber": 5.9, "sequence": 1})").generationNumber, 5);
  // NaN has no whole part to cut to, so it is an error and not an absent value.
  EXPECT_THROW(RivuMainChatGeneration::fromMap(
                   {{"generationNumber", std::numeric_limits<double>::quiet_NaN()}}),
               RecordUnsupportedValueError);
}

// The pause has to be in the encoded map for this to work. If toMap left out a true value, the
// overlaid result would decode as a generation with no pause.
TEST(RivuMainChatGenerationTest, ExecutionPauseSurvivesAnOverlaidResult) {
  const auto paused = generation(R"({"id": "g1", "executionPaused": true})");
  // A renew result laid over the encoded generation, without restating the pause.
  Value overlaid = paused.toMap();
  overlaid["leaseFence"] = 9;
  overlaid["status"] = "working";
  const auto renewed = RivuMainChatGeneration::fromMap(overlaid);
  EXPECT_EQ(renewed.executionPaused, true);
  EXPECT_EQ(renewed.leaseFence, 9);
  // A stated false is written too, so it stays distinct from a pause that was never mentioned.
  EXPECT_EQ(generation(R"({"executionPaused": false})").toMap()["executionPaused"], false);
}

// A part can be assembled from flat keys on the generation, with missing details borrowed from it.
// When a nested map is present, it takes precedence over the flat keys. An identifying flat value
// has to exist, otherwise the part stays null.
TEST(RivuMainChatGenerationTest, NestedOrFlatParts) {
  const auto nestedWins = generation(
      R"({"latestCheckpoint": {"id": "nested", "branch": "b1"}, "checkpointId": "flat"})");
  // The pointer is asserted before use, since a missing part is null and the checks after it would
  // dereference it.
  ASSERT_NE(nestedWins.latestCheckpoint, nullptr);
  EXPECT_EQ(nestedWins.latestCheckpoint->id, "nested");
  EXPECT_EQ(nestedWins.branch, "b1");  // the nested checkpoint's branch serves the generation

  // The flat checkpoint takes its commit from the generation's headRevision, and its branch and
  // source messages from the keys of the same name.
  const auto flat = generation(
      R"({"checkpointId": "cp", "headRevision": "h1", "branch": "b", "sourceMessageIds": ["m"],
          "createdAtIso8601": "t"})");
  ASSERT_NE(flat.latestCheckpoint, nullptr);
  EXPECT_EQ(flat.latestCheckpoint->id, "cp");
  EXPECT_EQ(flat.latestCheckpoint->commitSha, "h1");
  EXPECT_EQ(flat.latestCheckpoint->branch, "b");
  EXPECT_EQ(flat.latestCheckpoint->sourceMessageIds, (std::vector<std::string>{"m"}));
  // Once encoded, the part is nested.
  EXPECT_EQ(flat.toMap()["latestCheckpoint"]["id"], "cp");
  // The second decode takes the nested path, and "h1" must still be there.
  EXPECT_EQ(RivuMainChatGeneration::fromMap(flat.toMap()).latestCheckpoint->commitSha, "h1");
  // An empty id does not create a checkpoint.
  EXPECT_EQ(generation(R"({"checkpointId": ""})").latestCheckpoint, nullptr);
  EXPECT_EQ(generation(R"({"latestCheckpointId": "l"})").latestCheckpoint->id, "l");

  // The number is what calls the pull request into being: 12.0 is accepted as 12, while the text
  // "12" further down yields none. The flat state and headRevision then fill its state and
  // headSha.
  const auto pullRequest =
      generation(R"({"pullRequestNumber": 12.0, "state": "open", "headRevision": "h"})");
  ASSERT_NE(pullRequest.currentPullRequest, nullptr);
  EXPECT_EQ(pullRequest.currentPullRequest->pullRequestNumber, 12);
  EXPECT_EQ(pullRequest.currentPullRequest->state, "open");
  EXPECT_EQ(pullRequest.currentPullRequest->headSha, "h");
  EXPECT_EQ(generation(R"({"pullRequestNumber": "12"})").currentPullRequest, nullptr);
  // The nested part may also be called pullRequest, with number inside it.
  EXPECT_EQ(generation(R"({"pullRequest": {"number": 3}})").currentPullRequest->pullRequestNumber,
            3);

  // state and previewState are both present because state belongs to the generation here: the
  // preview must take "ready", not "working". Likewise its update time is "pt" and not the
  // generation's "gt".
  const auto preview = generation(
      R"({"previewInstanceId": "pi", "headRevision": "h", "state": "working",
          "previewState": "ready", "previewUpdatedAtIso8601": "pt", "updatedAtIso8601": "gt"})");
  ASSERT_NE(preview.currentPreview, nullptr);
  EXPECT_EQ(preview.currentPreview->candidateRevision, "h");
  EXPECT_EQ(preview.currentPreview->state, "ready");
  EXPECT_EQ(preview.currentPreview->updatedAtIso8601, "pt");
  // With no time in the input at all, the preview's update time is empty text.
  EXPECT_EQ(generation(R"({"previewInstanceId": "pi"})").currentPreview->updatedAtIso8601, "");

  const auto authorized = generation(
      R"({"id": "g1", "mergeAuthorizationId": "ma", "scopeRevision": 4,
          "authorizedCheckpointId": "cp", "mergeAuthorizedByAccountId": "a",
          "mergeAuthorizedAtIso8601": "t", "authorizedSourceMessageIds": ["m"]})");
  ASSERT_NE(authorized.mergeAuthorization, nullptr);
  EXPECT_EQ(authorized.mergeAuthorization->id, "ma");
  // The flat keys do not name a generation for the authorization, so it receives the id of the one
  // it was found on.
  EXPECT_EQ(authorized.mergeAuthorization->generationId, "g1");
  EXPECT_EQ(authorized.mergeAuthorization->scopeRevision, 4);
  EXPECT_EQ(authorized.mergeAuthorization->checkpointId, "cp");
  EXPECT_EQ(authorized.mergeAuthorization->authorizedByAccountId, "a");
  // No flat key supplies a status for the authorization, and it is left absent rather than set to
  // idle.
  EXPECT_EQ(authorized.mergeAuthorization->status, std::nullopt);
  // The authorization id is decisive: with it empty, the checkpoint id beside it does not create a
  // part.
  EXPECT_EQ(generation(R"({"mergeAuthorizationId": "", "authorizedCheckpointId": "cp"})")
                .mergeAuthorization,
            nullptr);
}

// Calls the part decoders directly, without a generation to borrow from, so that their own
// alternative keys and defaults show.
TEST(RivuMainChatGenerationTest, PartDecoders) {
  const auto preview =
      RivuMainChatPreview::fromMap(parseJson(R"({"id": "p", "checkResults": [1, {"a": 1}]})"));
  EXPECT_EQ(preview.previewInstanceId, "p");
  EXPECT_EQ(preview.state, "requested");
  // The number in the list is skipped and the map kept. A value that is not a list at all throws,
  // as checked below.
  EXPECT_EQ(preview.checkResults->size(), 1u);
  EXPECT_EQ(RivuMainChatPreview::fromMap(Value::object()).toMap()["checkResults"], Value::array());
  EXPECT_THROW(RivuMainChatPreview::fromMap({{"checkResults", "x"}}), RecordDecodeError);

  EXPECT_EQ(RivuMainChatPullRequest::fromMap({{"number", 12.0}}).pullRequestNumber, 12);
  // Decoded on its own, a pull request exists regardless and an unusable number becomes 0; the
  // generation instead creates no pull request from a flat number given as text.
  EXPECT_EQ(RivuMainChatPullRequest::fromMap({{"number", "12"}}).pullRequestNumber, 0);
  EXPECT_EQ(RivuMainChatPullRequest::fromMap(Value::object()).state, "draft");

  // A null status decodes to idle, while a missing key leaves the status absent. Encoding has to
  // respect that difference.
  const auto nullStatus = RivuMainChatMergeAuthorization::fromMap({{"status", nullptr}});
  EXPECT_EQ(nullStatus.status, S::idle);
  const auto noStatus = RivuMainChatMergeAuthorization::fromMap({{"createdAtIso8601", "t"}});
  EXPECT_EQ(noStatus.status, std::nullopt);
  // Without a status the key is left out, so the record survives its own map form, alone and
  // inside a generation; a null would read back as idle.
  EXPECT_FALSE(noStatus.toMap().contains("status"));
  EXPECT_EQ(RivuMainChatMergeAuthorization::fromMap(noStatus.toMap()).status, std::nullopt);
  // This local hides the generation() helper for the rest of the test, so the code below calls
  // fromMap itself.
  Value generation = generationSample();
  generation["mergeAuthorization"] = noStatus.toMap();
  const auto decoded = RivuMainChatGeneration::fromMap(generation);
  const auto again = RivuMainChatGeneration::fromMap(decoded.toMap());
  ASSERT_NE(again.mergeAuthorization, nullptr);
  EXPECT_EQ(again.mergeAuthorization->status, std::nullopt);
  // Comparing the JSON text also covers fields not checked singly, so a second pass must reproduce
  // the first one entirely.
  EXPECT_EQ(toJson(again.toMap()), toJson(decoded.toMap()));
  // The authorization time was read from createdAtIso8601, the key given when noStatus was built.
  EXPECT_EQ(noStatus.authorizedAtIso8601, "t");

  // Each value sits under an alternative key: revision serves as commitSha and summary as message.
  const auto checkpoint = RivuMainChatCheckpoint::fromMap(
      {{"checkpointId", "c"}, {"revision", "r"}, {"summary", "s"}, {"hostId", "h"}});
  EXPECT_EQ(checkpoint.id, "c");
  EXPECT_EQ(checkpoint.commitSha, "r");
  EXPECT_EQ(checkpoint.message, "s");
  EXPECT_EQ(checkpoint.createdByHostId, "h");
  EXPECT_EQ(checkpoint.toMap()["sourceMessageIds"], Value::array());
}

// A wrong type under one of the checked keys fails the decode. The keys in the tolerant case, such
// as mergePolicy, may hold anything without stopping it.
TEST(RivuMainChatLaneTest, ChecksKeysItDoesNotKeep) {
  EXPECT_THROW(RivuMainChatLane::fromMap({{"branch", 3}}), RecordDecodeError);
  EXPECT_THROW(RivuMainChatLane::fromMap({{"laneId", 3}}), RecordDecodeError);
  EXPECT_THROW(RivuMainChatLane::fromMap({{"lastCompletedScopeRevision", "3"}}), RecordDecodeError);
  EXPECT_THROW(RivuMainChatLane::fromMap({{"preallocatedNextGeneration", "no"}}),
               RecordDecodeError);
  EXPECT_NO_THROW(RivuMainChatLane::fromMap(parseJson(
      R"({"pendingSourceMessageIds": 3, "mergePolicy": [], "currentGenerationSequence": "x"})")));
  // The lane reads its status from state as well, with the same loose matching of separators.
  EXPECT_EQ(RivuMainChatLane::fromMap({{"state", "discard-queued"}}).status, S::discardQueued);
}

TEST(RivuMainChatLaneTest, PendingChanges) {
  // Builds a lane from a status and, if given, a generation id. An empty optional leaves the key
  // out, which is a different input from the empty text used in the last case. The parameter hides
  // the generation() helper.
  const auto lane = [](const char* status, std::optional<const char*> generation) {
    Value map = {{"status", status}};
    if (generation) map["currentGenerationId"] = *generation;
    return RivuMainChatLane::fromMap(map).hasPendingChanges();
  };
  // Pending changes need a current generation with an id and a status that is not settled.
  // "errors" still counts as pending, while completed, discarded and idle do not.
  EXPECT_FALSE(lane("review", std::nullopt));
  EXPECT_TRUE(lane("errors", "g1"));
  EXPECT_FALSE(lane("completed", "g1"));
  EXPECT_FALSE(lane("discarded", "g1"));
  EXPECT_FALSE(lane("idle", "g1"));
  // An empty generation id counts as none, even while the status says working.
  EXPECT_FALSE(lane("working", ""));
}

}  // namespace
}  // namespace trevix
