/*
 * Tests how a review item is normalized while it is decoded, and what it then reports about errors
 * and visual proof. Older and newer keys are merged into one set of fields, screenshots are
 * filtered by merge commit, and the status may change as a result. hasFailure and hasVisualProof
 * therefore depend on the decoded state, not on the raw map. Small helpers build the maps, so each
 * case states just the keys it is about.
 */
#include "models/rivu_review_item.h"

#include "base/field_reader.h"
#include "base/value.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using testing::RecordRoundTrip;
using testing::roundTripCase;
using testing::roundTripCaseName;

RivuReviewItem item(const char* json) {
  return RivuReviewItem::fromMap(parseJson(json));
}

// The commit is a parameter because it decides whether an item keeps the screenshot when it is
// decoded.
Value screenshot(const std::string& commit) {
  Value map = parseJson(R"({"storagePath":"trevix_rivu/v1/owners/o/review_screenshots/t/a.png",
    "capturedAtIso8601":"2026-01-01T09:00:00Z","platform":"web","viewportWidth":10,
    "viewportHeight":20,"stateLabel":"home"})");
  map["mergeCommit"] = commit;
  return map;
}

Value itemSample() {
  Value map = parseJson(R"({"id":"r","ticketId":"t","title":"T","summary":"S","confidence":80,
    "changeBullets":["a"],"reviewNotes":"fine","decision":"approve","prUrl":"https://pr",
    "previewUrl":null,"designUrl":null,"createdAtIso8601":"c","acceptedAtIso8601":null,
    "projectId":"p","deployUrl":null,"mergeCommit":"abc","publicationOutcome":"published",
    "attestedMainCommit":null,"attestationReason":null,"manifestSha256":null,"mediaUrls":[],
    "screenshotStatus":"available","screenshotTargets":["home"],"screenshots":[],
    "screenshotFailure":{"mergeCommit":"x","failedAtIso8601":"f","reason":"r"},"concerns":[],
    "alternatives":["b"],"archivedAtIso8601":"done","proofDeletedAtIso8601":null,
    "archiveStatus":"complete","legacyReviewItemId":null,"immutable":true,"usageSummary":null,
    "agentBackend":"codex","providerThreadId":null,"deliveryJobId":"j",
    "deliveryQueuedAtIso8601":null,"failureRivu":null})");
  // The screenshot's commit must equal the item's mergeCommit, "abc"; otherwise decoding drops it
  // and turns the status to failed. Passing it through its own decoder and encoder first gives it
  // the form in which the item writes it back.
  map["screenshots"].push_back(RivuScreenshot::fromMap(screenshot("abc")).toMap());
  return map;
}

// The empty item is encoded before it enters the suite, so the input already holds the defaults
// the encoder adds.
INSTANTIATE_TEST_SUITE_P(
    ReviewItems, RecordRoundTrip,
    ::testing::Values(roundTripCase<RivuReviewItem>("review item", itemSample()),
                      roundTripCase<RivuReviewItem>(
                          "empty review item", RivuReviewItem::fromMap(Value::object()).toMap())),
    roundTripCaseName);

// Confidence is limited to 0 to 100. Without it, importance is turned round: 30 gives 100 - 30 =
// 70, and 130 ends at 0. A confidence that is present wins even when out of range, so -5 beside
// importance 10 gives 0, not 90; a null one counts as absent.
TEST(RivuReviewItemTest, Confidence) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"confidence":140})", 100},
      {R"({"importance":30})", 70},
      {R"({"importance":130})", 0},
      {R"({})", 100},
      {R"({"confidence":-5,"importance":10})", 0},
      {R"({"confidence":null,"importance":10})", 90},
  };
  for (const auto& [json, confidence] : cases) {
    EXPECT_EQ(item(json).confidence, confidence) << json;
  }
  // Only whole JSON integers are accepted; even 50.0 is refused, since it is parsed as a
  // floating-point number.
  EXPECT_THROW(item(R"({"confidence":50.0})"), RecordDecodeError);
  EXPECT_THROW(item(R"({"importance":5.5})"), RecordDecodeError);
}

// When both keys of a pair are given, the newer one wins: completedAtIso8601 over
// archivedAtIso8601, and terminalStatus over archiveStatus. Its value is then written under the
// older name alone.
TEST(RivuReviewItemTest, NewerKeysAreWrittenUnderTheOlderOnes) {
  const Value encoded =
      item(R"({"completedAtIso8601":"c","archivedAtIso8601":"a","terminalStatus":"error",
               "archiveStatus":"complete"})")
          .toMap();
  EXPECT_EQ(encoded["archivedAtIso8601"], "c");
  EXPECT_EQ(encoded["archiveStatus"], "error");
  EXPECT_FALSE(encoded.contains("completedAtIso8601"));
  EXPECT_FALSE(encoded.contains("terminalStatus"));
  EXPECT_EQ(item(R"({"reviewNotes":"x Review error: y"})").archiveStatus, "error");
  // With no status key, the notes decide. This search accepts the label anywhere in a line but
  // only in this exact case, unlike labeledReviewNote, which ignores case but wants the label at
  // the start of a line.
  EXPECT_EQ(item(R"({"reviewNotes":"review error: y"})").archiveStatus, "complete");
  EXPECT_EQ(item(R"({"decision":"reject"})").decision, RivuReviewDecision::needsHuman);
}

// The note is the trimmed rest of the labelled line, or the next line with text if that rest is
// blank. So "Review error:\n\n  later line\n" gives "later line", while a label with nothing after
// it gives no note and no review error.
TEST(RivuReviewItemTest, ReviewErrorsFromLabelledLines) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Checked.\nreview ERROR: broken build \nmore", "broken build"},
      {"Review error:\n\n  later line\n", "later line"},
      {"The Review error: inside a line", std::nullopt},
      {"Review error:   ", std::nullopt},
      {"Review errors: x", std::nullopt},
  };
  for (const auto& [notes, note] : cases) {
    Value map = Value::object();
    map["reviewNotes"] = notes;
    const RivuReviewItem i = RivuReviewItem::fromMap(map);
    EXPECT_EQ(i.labeledReviewNote(), note) << notes;
    EXPECT_EQ(i.hasReviewError(), note.has_value()) << notes;
  }
  EXPECT_TRUE(item(R"({"reviewNotes":"a\nReview Error: b"})").hasFailure());
  EXPECT_TRUE(item(R"({"terminalStatus":"error"})").hasFailure());
  EXPECT_FALSE(item(R"({})").hasFailure());
}

TEST(RivuReviewItemTest, ScreenshotsOfOtherCommitsAreNoProof) {
  Value map = parseJson(R"({"mergeCommit":"abc","screenshotStatus":"available"})");
  map["screenshots"] = Value::array({screenshot("other")});
  const RivuReviewItem other = RivuReviewItem::fromMap(map);
  // The stored status was available, but the only screenshot belongs to another commit. Decoding
  // removes it, and with none left the status becomes failed, which also counts as a failure of
  // the item.
  EXPECT_EQ(other.screenshotStatus, RivuScreenshotStatus::failed);
  EXPECT_TRUE(other.screenshots.empty());
  EXPECT_TRUE(other.hasFailure());
  EXPECT_FALSE(other.hasVisualProof());

  // The foreign screenshot is still in the map; one matching screenshot is enough for proof.
  map["screenshots"].push_back(screenshot("abc"));
  const RivuReviewItem proven = RivuReviewItem::fromMap(map);
  EXPECT_TRUE(proven.hasVisualProof());
  EXPECT_FALSE(proven.hasFailure());
  // Once the proof is marked as deleted, the matching screenshot no longer counts, and the mark
  // need not be a valid time.
  map["proofDeletedAtIso8601"] = "gone";
  EXPECT_FALSE(RivuReviewItem::fromMap(map).hasVisualProof());
}

}  // namespace
}  // namespace trevix
