/*
 * Feeds record decoders bad input and requires a controlled outcome. The first test encodes a
 * plain record to learn its keys, adds the keys that are read but not written, and puts invalid
 * UTF-8 under each key in turn; decoding, encoding and writing must then succeed or fail with the
 * record error code. The second test covers nesting depth, where the JSON parser has to refuse
 * text that is too deep before a record is built from it.
 */
#include "base/error.h"
#include "base/value.h"
#include "models/rivu_conversation_feed_entry.h"
#include "models/rivu_main_chat_generation.h"
#include "models/rivu_main_chat_lane.h"
#include "models/rivu_organization_work_policy.h"
#include "models/rivu_run.h"
#include "models/rivu_ticket.h"
#include "models/rivu_ticket_draft.h"
#include "support/error_matchers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trevix {
namespace {

// Decodes a map and, for a record that has a map form, encodes it again and writes it out:
// every step a caller takes. Gives "{}" for a record that is only read.
using DecodeEncode = std::function<std::string(const Value&)>;

// The check for toMap() is made at compile time, so one template serves both kinds of record.
// Writing the JSON is part of the run because bad text that decoding lets through could still fail
// there. For a record without toMap() the "{}" result yields no keys, so its case has to list them
// all by hand.
template <typename T>
DecodeEncode decodeEncode() {
  return [](const Value& map) -> std::string {
    const T record = T::fromMap(map);
    if constexpr (requires { record.toMap(); }) {
      return toJson(record.toMap());
    } else {
      return "{}";
    }
  };
}

struct DecoderCase {
  const char* name;
  DecodeEncode run;
  Value base;
  // Keys read but not written, such as the parts of a flat generation, or every key read of a
  // record without a map form.
  std::vector<std::string> readOnlyKeys;
};

// Invalid UTF-8 where a text is read, in every shape a list or map can carry it.
std::vector<Value> hostileValues() {
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
  const std::string bad = "a\xff\xfe";
  // The last two shapes differ in where the bad text sits: first as the value under a good key,
  // then as the key itself.
  return {
      Value(bad),
      Value::array({bad}),
      Value::array({Value::array({bad})}),
      Value::object({{"key", bad}}),
      Value::object({{bad, 1}}),
  };
}

TEST(RecordHostileValuesTest, InvalidUtf8InAnyFieldDecodesOrFailsAsARecordError) {
  // This base is also run unchanged, outside the try block, so each decoder must accept it as it
  // stands.
  const Value identity = {{"id", "x1"},       {"projectId", "p1"},      {"conversationId", "c1"},
                          {"ticketId", "t1"}, {"organizationId", "o1"}, {"generationId", "g1"}};
  // The flat case decodes the same type as the one before it, but with the merge authorization and
  // checkpoint ids next to the other fields.
  Value flat = identity;
  flat["mergeAuthorizationId"] = "m1";
  flat["checkpointId"] = "cp1";
  const DecoderCase cases[] = {
      {"ticket", decodeEncode<RivuTicket>(), identity, {}},
      {"ticket draft", decodeEncode<RivuTicketDraft>(), identity, {}},
      {"run", decodeEncode<RivuRun>(), identity, {}},
      {"generation", decodeEncode<RivuMainChatGeneration>(), identity, {}},
      {"flat generation",
       decodeEncode<RivuMainChatGeneration>(),
       flat,
       {"mergeAuthorizationScopeRevision", "authorizedCheckpointId", "authorizedHeadRevision",
        "authorizedSourceMessageIds", "mergeAuthorizedByAccountId", "mergeAuthorizedAtIso8601",
        "mergeAuthorizationConsumedAtIso8601", "mergeAuthorizationRevokedAtIso8601", "commitSha",
        "state"}},
      {"lane",
       decodeEncode<RivuMainChatLane>(),
       identity,
       {"id",
        "laneId",
        "organizationId",
        "projectId",
        "status",
        "state",
        "mergePolicy",
        "branch",
        "baseRevision",
        "headRevision",
        "currentGenerationId",
        "currentGenerationSequence",
        "pendingSourceMessageIds",
        "scopeRevision",
        "mergeAuthorizationState",
        "candidateReadyId",
        "candidateReadyRevision",
        "candidateReadyScopeRevision",
        "integratedRevision",
        "mainLaneRevision",
        "mergeRecordId",
        "lastMergeRecordId",
        "lastDiscardRecordId",
        "lastCompletedGenerationId",
        "lastDiscardedGenerationId",
        "lastHandoffSummary",
        "failureMessage",
        "executionPaused",
        "stopControlSequence",
        "preallocatedNextGeneration"}},
      {"merge authorization", decodeEncode<RivuMainChatMergeAuthorization>(), identity, {}},
      {"work policy",
       decodeEncode<RivuOrganizationWorkPolicy>(),
       identity,
       {"organizationId", "ticketMergePolicy", "mainChatQuickFixMergePolicy",
        "automaticMergeConsent", "automaticMergeConsentStatus", "automaticMergeConsentVersion",
        "automaticMergeConsentByAccountId", "requiredAutomaticMergeConsentVersion",
        "updatedByAccountId", "createdAtIso8601", "updatedAtIso8601"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys = c.readOnlyKeys;
    // Keys come from the encoded output, so a new field that toMap() writes for this base is
    // covered without touching the table. One that is only read must be added to readOnlyKeys, or
    // it goes untested. A key found in both places is merely tried twice.
    const Value written = parseJson(c.run(c.base));
    for (const auto& item : written.items()) keys.push_back(item.key());
    for (const std::string& key : keys) {
      for (const Value& hostile : hostileValues()) {
        // The trace text is built outside the try block, so toJson has to cope with the bad bytes
        // here without throwing.
        SCOPED_TRACE(key + " = " + toJson(hostile));
        // A fresh copy for each value keeps exactly one key hostile at a time, so a failure points
        // to that key.
        Value map = c.base;
        map[key] = hostile;
        try {
          // Returning normally is a pass as well: a decoder may drop or accept the value.
          c.run(map);
        } catch (const Error& e) {
          EXPECT_EQ(e.code(), "invalid_record") << e.message();
        } catch (const std::exception& e) {
          // Other exceptions, such as one from a library below the decoder, are reported without
          // ending the loop, so the remaining keys are still tried.
          ADD_FAILURE() << "escaped: " << e.what();
        }
      }
    }
  }
}

TEST(RecordHostileValuesTest, DeepFreeFormMembersNeverReachARecord) {
  // Builds the member from nested objects: a depth of 2 gives {"a":{"a":1}}, which makes three
  // levels with the entry around it.
  const auto entryText = [](std::size_t depth) {
    std::string nested;
    for (std::size_t i = 0; i < depth; ++i) nested += R"({"a":)";
    nested += "1";
    nested += std::string(depth, '}');
    return R"({"id":"e1","kind":"message","presentation":)" + nested + "}";
  };
  // The entry itself is one level, so its member may take every other level.
  const auto deepest = RivuConversationFeedEntry::fromMap(parseJson(entryText(kMaxJsonDepth - 1)));
  // The deepest accepted member must also survive a copy of the entry and an encode.
  const RivuConversationFeedEntry copy = deepest;
  ASSERT_NE(copy.presentation, nullptr);
  EXPECT_EQ(toJson(copy.toMap()["presentation"]), toJson(*deepest.presentation));

  // With kMaxJsonDepth levels in the member, the entry around it makes one too many. The depth of
  // 100000 shows that far deeper text ends in the same error.
  for (const std::size_t depth : {kMaxJsonDepth, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    EXPECT_THAT([&] { parseJson(entryText(depth)); }, test::ThrowsCode("invalid_json"));
  }
}

}  // namespace
}  // namespace trevix
