/*
 * Checks how ticket drafts are decoded and encoded, and when a draft still counts as pending. Some
 * keys are read from a map but are not written back, so the round trip has to leave them out and a
 * saved accepted draft reads as pending again. The remaining tests cover the defaults of an empty
 * draft, the trimming of text and the kinds of value that make decoding throw.
 */
#include "models/rivu_ticket_draft.h"

#include "base/field_reader.h"
#include "base/value.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using testing::RecordRoundTrip;
using testing::roundTripCase;
using testing::roundTripCaseName;

// The null author is spelled out because the encoder writes that key even when there is no value.
// The state keys at the end are there to prove that they are dropped.
Value draftSample() {
  return parseJson(R"({"id":"d1","organizationId":"o","projectId":"p","title":"T",
    "description":"D","createdByAccountId":"a","createdByDisplayName":"Ann",
    "sourceConversationId":"c","sourceMessageId":"m","revision":4,"needsPreview":true,
    "agentBackend":"codex","workTier":"simple","reasoningLevel":"low","idempotencyKey":"k",
    "mergePolicy":"automatic","requestedHostCapabilities":["gpu"],"createdAtIso8601":"t1",
    "updatedAtIso8601":"t2","requestImages":[{"id":"i","url":"","name":"","mimeType":"",
      "kind":"image","availability":"unavailable","retention":"ephemeralInput"}],
    "requestExcerpt":"Please","requestExcerptAuthor":null,
    "state":"accepted","approvalMode":"queue","acceptedTicketId":"t9"})");
}

// The listed keys are those that decoding reads and encoding omits; without the list, the sample
// could not match its own output.
INSTANTIATE_TEST_SUITE_P(
    Drafts, RecordRoundTrip,
    ::testing::Values(roundTripCase<RivuTicketDraft>("draft", draftSample(),
                                                     {"state", "approvalMode", "acceptedTicketId"}),
                      roundTripCase<RivuTicketDraft>(
                          "empty draft", RivuTicketDraft::fromMap(Value::object()).toMap())),
    roundTripCaseName);

TEST(RivuTicketDraftTest, PendingStates) {
  // The state is trimmed but its case counts: " draft " is pending and "Draft" is not. A missing
  // or blank state counts as pending.
  const std::pair<const char*, bool> cases[] = {
      {R"({})", true},
      {R"({"state":"  "})", true},
      {R"({"state":" draft "})", true},
      {R"({"state":"accepted"})", false},
      {R"({"state":"dismissed"})", false},
      {R"({"state":"Draft"})", false},
  };
  for (const auto& [json, pending] : cases) {
    EXPECT_EQ(RivuTicketDraft::fromMap(parseJson(json)).isPending(), pending) << json;
  }
  EXPECT_EQ(RivuTicketDraft::fromMap(parseJson(R"({"state":" replaced "})")).resolvedState(),
            "replaced");
}

TEST(RivuTicketDraftTest, EncodesDefaultsAndLeavesBackendKeysOut) {
  const Value encoded = RivuTicketDraft::fromMap(draftSample()).toMap();
  for (const char* key : {"state", "approvalMode", "acceptedTicketId"}) {
    EXPECT_FALSE(encoded.contains(key)) << key;
  }
  // The sample was accepted, but its state went missing in encoding, so the copy falls back to
  // pending.
  const RivuTicketDraft copy = RivuTicketDraft::fromMap(encoded);
  EXPECT_TRUE(copy.isPending());

  // A blank excerpt becomes null and its key stays in the map, whereas a ticket leaves the key
  // out.
  const Value empty = RivuTicketDraft::fromMap(parseJson(R"({"requestExcerpt":"   "})")).toMap();
  EXPECT_EQ(empty["revision"], 0);
  EXPECT_EQ(empty["needsPreview"], false);
  EXPECT_EQ(empty["mergePolicy"], "review");
  EXPECT_EQ(empty["requestedHostCapabilities"], Value::array());
  EXPECT_EQ(empty["requestImages"], Value::array());
  ASSERT_TRUE(empty.contains("requestExcerpt"));
  EXPECT_TRUE(empty["requestExcerpt"].is_null());
  EXPECT_TRUE(empty["requestExcerptAuthor"].is_null());
  EXPECT_EQ(
      RivuTicketDraft::fromMap(parseJson(R"({"requestExcerpt":"  x "})")).toMap()["requestExcerpt"],
      "x");
}

TEST(RivuTicketDraftTest, WrongKindsFail) {
  // No conversion is tried here: the text "3" is not a revision, 0 is not false, and a single
  // image map is not a list.
  for (const char* json : {R"({"requestImages":{"id":"i"}})", R"({"revision":"3"})",
                           R"({"needsPreview":0})", R"({"state":1})"}) {
    EXPECT_THROW(RivuTicketDraft::fromMap(parseJson(json)), RecordDecodeError) << json;
  }
}

}  // namespace
}  // namespace trevix
