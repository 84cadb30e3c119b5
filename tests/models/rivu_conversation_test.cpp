/*
 * Checks how conversation records and the cached project conversation travel between JSON maps and
 * typed values. A sample map and two maps made by encoding go through a decode and encode pass in
 * the parameterized suite. The later tests feed small maps to decode() or to the cache's fromMap
 * and look at single fields, so each map holds little beyond what its rule needs. Three outcomes
 * must stay apart: a fallback value, a dropped entry and a thrown error. RecordFormatError stands
 * for a missing identity, RecordDecodeError for a value of the wrong type.
 */
#include "models/rivu_conversation.h"
#include "base/field_reader.h"

#include "models/record_format_error.h"
#include "models/rivu_project_conversation_cache.h"
#include "round_trip.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

// The map must already be in the form toMap writes. Both pending lists therefore name old1 and
// old2 in the same order; a thread listed in one of them alone would be added to the other on
// encoding, and the output would differ from the input.
Value conversationSample() {
  return parseJson(R"({"id":"project-p1","projectId":"p1","scope":"project","scopeId":"p1",
    "role":"manager","codexThreadId":"th1","title":"Main Chat","latestMessageBody":"hi",
    "latestMessageAtIso8601":"t","lastCodexItemId":null,"syncGeneration":2,
    "updatedAtIso8601":"u","conversationGeneration":3,"latestMessageGeneration":3,
    "commandCutoffGeneration":null,"clearedConversationGeneration":2,
    "codexThreadCommandGeneration":null,"model":"gpt","reasoningEffort":"high",
    "serviceTier":null,"codexHistoryCursor":"cur","historyExhausted":true,"isResponding":true,
    "activity":"typing","activeTurnId":"turn","executionControl":{"operationId":"o",
      "sequence":1,"action":"steer","state":"running","targetMessageId":null,
      "targetFence":null,"priorityMessageId":null,"outcome":"pending","outcomeDetail":null,
      "steeringMessageId":"m2","acknowledgedAtIso8601":null},"transportVersion":2,
    "commandCutoffAtIso8601":null,"clearedAtIso8601":"2026-01-01T00:00:00.000Z",
    "contextSummary":"s","contextSummaryUpdatedAtIso8601":null,"messagesSinceContextSummary":4,
    "codexThreadAttachedAtIso8601":null,"agentBackend":"codex","agentBackendPreference":null,
    "cancelledCodexThreadId":null,"cancelledCodexTurnId":null,
    "pendingCodexArchiveThreadIds":["old1","old2"],
    "pendingCodexThreadRetirements":[
      {"threadId":"old1","originalClearCutoffAtIso8601":"earlier","originalClearGeneration":1},
      {"threadId":"old2","originalClearCutoffAtIso8601":"2026-01-01T00:00:00.000Z",
       "originalClearGeneration":2}]})");
}

// Leaving documentId out makes the map's own id the only source of identity, which the missing and
// mistyped id checks rely on.
RivuConversation decode(Value map, std::optional<std::string> documentId = std::nullopt) {
  return RivuConversation::fromMap(map, documentId);
}

}  // namespace

namespace testing {
// Inside trevix::testing the plain name testing means this namespace, so the GoogleTest names need
// the leading colons. The second and third inputs are encoded first because toMap fills in keys
// the short maps lack.
INSTANTIATE_TEST_SUITE_P(
    Conversations, RecordRoundTrip,
    ::testing::Values(
        roundTripCaseWith("conversation", conversationSample(),
                          [](const Value& map) { return RivuConversation::fromMap(map).toMap(); }),
        roundTripCaseWith("minimal conversation", RivuConversation::fromMap({{"id", "c"}}).toMap(),
                          [](const Value& map) { return RivuConversation::fromMap(map).toMap(); }),
        roundTripCaseWith("conversation cache",
                          RivuProjectConversationCache::fromMap(
                              parseJson(R"({"project":{"id":"p"},"conversation":{"id":"project-p"},
                  "lastUserMessageAtIso8601":"t1","cachedAtIso8601":"t2"})"))
                              ->toMap(),
                          [](const Value& map) {
                            // The result can be dereferenced because the input has a project map;
                            // without one fromMap returns an empty optional.
                            return RivuProjectConversationCache::fromMap(map)->toMap();
                          })),
    roundTripCaseName);
}  // namespace testing

namespace {

// A document id that is not blank wins over the map's id. A blank one is ignored, and the map's id
// is then used with its outer spaces removed.
TEST(RivuConversationTest, IdentityRule) {
  EXPECT_EQ(decode({{"id", " c1 "}}, "   ").id, "c1");
  EXPECT_EQ(decode({{"id", "c1"}}, "doc").id, "doc");
  EXPECT_NO_THROW(decode({{"id", 5}}, "doc"));  // the map's id is not read then
  EXPECT_THAT(
      [&] {
        // The id is present but trims to nothing, so it counts as missing rather than as mistyped.
        decode({{"id", "  "}});
      },
      test::ThrowsCode<RecordFormatError>(::testing::_, "Conversation identity is missing."));
  EXPECT_THROW(decode({{"id", 5}}), RecordDecodeError);

  // With no scope key the id's prefix decides: "project-p1" gives the project scope, and the rest,
  // "p1", fills both projectId and scopeId.
  const auto project = decode({{"id", "project-p1"}});
  EXPECT_EQ(project.scope, RivuConversationScope::project);
  EXPECT_EQ(project.projectId, "p1");
  EXPECT_EQ(project.scopeId, "p1");

  // A sketch id yields the scope and scopeId but cannot tell which project it belongs to, so
  // projectId stays empty unless the map supplies one, which is trimmed.
  const auto sketch = decode({{"id", "sketch-s1"}});
  EXPECT_EQ(sketch.scope, RivuConversationScope::sketch);
  EXPECT_EQ(sketch.scopeId, "s1");
  EXPECT_EQ(sketch.projectId, "");
  EXPECT_EQ(decode({{"id", "sketch-s1"}, {"projectId", " p2 "}}).projectId, "p2");

  // An explicit scope switches off what the prefix would give: the "x" of "project-x" is not used.
  // scopeId falls back to projectId "p" instead.
  const auto ticket = decode({{"id", "project-x"}, {"scope", "ticket"}, {"projectId", "p"}});
  EXPECT_EQ(ticket.projectId, "p");
  EXPECT_EQ(ticket.scopeId, "p");
  EXPECT_EQ(decode({{"id", "project-x"}, {"scope", "ticket"}}).projectId, "");
  // Unlike projectId, a given scopeId keeps its spaces.
  EXPECT_EQ(decode({{"id", "c"}, {"scopeId", " raw "}}).scopeId, " raw ");
  // Scope names are case-sensitive, and an unknown one falls back to project instead of failing.
  EXPECT_EQ(decode({{"id", "c"}, {"scope", "Sketch"}}).scope, RivuConversationScope::project);
}

TEST(RivuConversationTest, FieldDefaultsAndTraps) {
  const auto defaults = decode({{"id", "c"}});
  EXPECT_EQ(defaults.role, RivuAgentRole::planner);
  // The default title follows from the default role.
  EXPECT_EQ(defaults.title, "Planner");
  EXPECT_EQ(defaults.transportVersion, 1);
  EXPECT_EQ(defaults.activity, RivuConversationActivity::idle);
  // A record decoded from an id alone still encodes 39 keys, as many as the sample map lists, so
  // absent values are written too. A key added to toMap changes this count.
  EXPECT_EQ(defaults.toMap().size(), 39u);
  // Roles are stricter than scopes: an unknown name throws.
  EXPECT_THROW(decode({{"id", "c"}, {"role", "assistant"}}), RecordDecodeError);
  // isResponding matters only while the map gives no activity; the next check shows that a stated
  // activity wins.
  EXPECT_EQ(decode({{"id", "c"}, {"isResponding", true}}).activity,
            RivuConversationActivity::thinking);
  EXPECT_EQ(decode({{"id", "c"}, {"isResponding", true}, {"activity", "typing"}}).activity,
            RivuConversationActivity::typing);
  // The two counters differ in strictness: syncGeneration refuses even a whole number stored as
  // floating point, while messagesSinceContextSummary cuts 3.7 down to 3.
  EXPECT_THROW(decode({{"id", "c"}, {"syncGeneration", 1.0}}), RecordDecodeError);
  EXPECT_EQ(decode({{"id", "c"}, {"messagesSinceContextSummary", 3.7}}).messagesSinceContextSummary,
            3);
  // A mistyped executionControl is dropped, but a mistyped list of pending threads throws, so its
  // loss cannot go unnoticed.
  EXPECT_EQ(decode({{"id", "c"}, {"executionControl", "x"}}).executionControl, nullptr);
  EXPECT_THROW(decode({{"id", "c"}, {"pendingCodexArchiveThreadIds", "x"}}), RecordDecodeError);
}

// The stored members keep what was decoded, while the methods of similar name build the merged
// view that is also written out. Each list completes the other by thread id.
TEST(RivuConversationTest, PendingThreadLists) {
  const auto conversation = decode(parseJson(R"({"id": "c", "clearedAtIso8601": "t9",
      "clearedConversationGeneration": 4,
      "pendingCodexArchiveThreadIds": [" ", "th1", "th1", 3, " th2 "],
      "pendingCodexThreadRetirements": [{"threadId": " "}, {"threadId": "r1", "originalClearGeneration": 1},
        {"threadId": "r1", "originalClearGeneration": 2}, {"threadId": "th1", "originalClearCutoffAtIso8601": "t1"}]})"));
  // Decoding drops the blank entry, the second "th1" and the number 3, but leaves the spaces in "
  // th2 ".
  EXPECT_EQ(conversation.storedPendingCodexArchiveThreadIds,
            (std::vector<std::string>{"th1", " th2 "}));
  // Only the entry with the blank threadId goes. Both "r1" entries stay here, as duplicates are
  // resolved in the merged view.
  EXPECT_EQ(conversation.storedPendingCodexThreadRetirements.size(), 3u);
  // Archive entries come first, now trimmed, followed by threads known only from the retirements.
  EXPECT_EQ(conversation.pendingCodexArchiveThreadIds(),
            (std::vector<std::string>{"th1", "th2", "r1"}));
  const auto retirements = conversation.pendingCodexThreadRetirements();
  ASSERT_EQ(retirements.size(), 3u);
  // For a repeated thread the first entry wins, so "r1" keeps generation 1 and not 2.
  EXPECT_EQ(retirements[0].threadId, "r1");
  EXPECT_EQ(retirements[0].originalClearGeneration, 1);
  EXPECT_EQ(retirements[1].threadId, "th1");
  EXPECT_EQ(retirements[1].originalClearCutoffAtIso8601, "t1");
  // "th2" has no retirement of its own, so one is made from the conversation's clear time "t9" and
  // cleared generation 4. Stored retirements come before such additions.
  EXPECT_EQ(retirements[2].threadId, "th2");
  EXPECT_EQ(retirements[2].originalClearCutoffAtIso8601, "t9");
  EXPECT_EQ(retirements[2].originalClearGeneration, 4);

  // After a round through the map form both lists are merged.
  const auto again = RivuConversation::fromMap(conversation.toMap());
  EXPECT_EQ(again.storedPendingCodexArchiveThreadIds,
            (std::vector<std::string>{"th1", "th2", "r1"}));
  // The count is 3 as before, but for another reason: the repeated "r1" is gone and "th2" has been
  // added.
  EXPECT_EQ(again.storedPendingCodexThreadRetirements.size(), 3u);
}

// The backend name is trimmed and lowercased, and a blank one is treated like an absent one.
TEST(RivuConversationTest, ResolvedAgentBackend) {
  EXPECT_EQ(decode({{"id", "c"}}).resolvedAgentBackend(), "codex");
  EXPECT_EQ(decode({{"id", "c"}, {"agentBackend", " CLAUDE "}}).resolvedAgentBackend(), "claude");
  EXPECT_EQ(decode({{"id", "c"}, {"agentBackend", "  "}}).resolvedAgentBackend(), "codex");
}

// A project that is absent or not a map makes the whole cache entry absent without throwing. Once
// a project map exists, wrong types inside it do throw.
TEST(RivuProjectConversationCacheTest, DecodingRules) {
  EXPECT_FALSE(RivuProjectConversationCache::fromMap(Value::object()).has_value());
  EXPECT_FALSE(RivuProjectConversationCache::fromMap({{"project", "p"}}).has_value());
  // Neither odd value stops the decode: a conversation that is not a map becomes null, and the
  // incoming schemaVersion is not carried over, since encoding writes 3.
  const auto cache = RivuProjectConversationCache::fromMap(
      {{"project", {{"id", "p1"}}}, {"conversation", "x"}, {"schemaVersion", "any"}});
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->project.id, "p1");
  EXPECT_EQ(cache->conversation, nullptr);
  EXPECT_EQ(cache->cachedAtIso8601, "");
  const Value encoded = cache->toMap();
  EXPECT_EQ(encoded["schemaVersion"], 3);
  EXPECT_TRUE(encoded["conversation"].is_null());
  // The null conversation still counts as one of the five keys.
  EXPECT_EQ(encoded.size(), 5u);
  EXPECT_THROW(
      RivuProjectConversationCache::fromMap({{"project", Value::object()}, {"cachedAtIso8601", 5}}),
      RecordDecodeError);
  // A conversation that is a map must pass the identity rule, so a blank id fails the whole cache,
  // whereas the text "x" above was merely dropped.
  EXPECT_THROW(RivuProjectConversationCache::fromMap(
                   {{"project", Value::object()}, {"conversation", {{"id", ""}}}}),
               RecordFormatError);
  EXPECT_THROW(RivuProjectConversationCache::fromMap({{"project", {{"name", 1}}}}),
               RecordDecodeError);
}

}  // namespace
}  // namespace trevix
