/*
 * Tests runs, their checkpoints and the handoffs nested in those. One part covers decoding:
 * defaults, lenient phases and priorities, and the kinds that must fail. Another covers times a
 * run works out from its timestamps: when execution started, since when it has been idle and how
 * long it was paused, where stored values take precedence over derived ones if usable. The rest
 * covers packing a worker's transcript and outcome into one string of limited length, counted in
 * UTF-16 units, and splitting it again.
 */
#include "models/rivu_run.h"
#include "models/rivu_run_checkpoint.h"
#include "models/rivu_run_handoff.h"

#include "base/field_reader.h"
#include "base/text.h"
#include "base/value.h"
#include "models/record_time.h"
#include "round_trip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trevix {
namespace {

using testing::RecordRoundTrip;
using testing::roundTripCase;
using testing::roundTripCaseName;

// Holds one filled list and one empty one, while the bare handoff in the suite below has no list
// keys at all.
Value handoffSample() {
  return parseJson(R"({"summary":"S","nextAction":"N","agentBackend":"codex",
    "createdAtIso8601":"t","providerThreadId":null,"currentStep":"work","workerOutcome":"ok",
    "remainingRequirements":["a"],"requiredDeliveryActionIds":[],
    "assistantMessages":[{"id":"x","sequence":1,"text":"hi","phase":"commentary","completed":false}]})");
}

Value checkpointSample() {
  Value map = parseJson(R"({"id":"c1","sequence":2,"branch":"b","commitSha":"abc",
    "baseCommitSha":null,"message":"m","paths":["a.txt"],"createdByHostId":"h",
    "createdAtIso8601":"t","integratedCommitSha":null,"integratedAtIso8601":null,
    "rejectedAtIso8601":"r","rejectionReason":"why","handoff":null})");
  // The null handoff in the literal holds the key's place in the map; the sample is filled in here
  // so that both tests share one definition.
  map["handoff"] = handoffSample();
  return map;
}

// Starts from an encoded empty run, so every key the encoder writes by default is present, and
// lays the changes over it. That base also supplies the empty checkpoints array that push_back
// adds to.
Value runSample() {
  Value map = RivuRun::fromMap(Value::object()).toMap();
  const Value changes = parseJson(R"({"id":"r1","organizationId":"o","projectId":"p",
    "ticketId":"t","phase":"paused","attempt":2,"sourceScopeRevision":5,"priority":100,
    "startRequestedAtIso8601":"s","startDeadlineAtIso8601":"d","requestedByAccountId":"acc",
    "requestedHostId":"h","requiredHostCapabilities":["gpu"],"controlRequest":"pause",
    "controlRequestedByAccountId":"acc","controlRequestedAtIso8601":"2026-01-01T09:00:00.000Z",
    "pauseReason":"why","pausedAtIso8601":"x","resumedAtIso8601":"y","pausedDurationMillis":10,
    "executionIdleStartedAtIso8601":"z","executionTimingVersion":1,"cancelledAtIso8601":"c",
    "recoveryScope":"scope","leaseFence":3,"sessionBoundLease":false,"releasedAtIso8601":"rel",
    "draftPullRequestNumber":12,"mergeResult":"merged","failureRivu":"code",
    "recoveryFailure":{"rivu":"r","message":"m","attempt":1,"failedAtIso8601":null,
      "checkpointId":"c"},"mergePolicy":"automatic"})");
  for (const auto& [key, value] : changes.items()) map[key] = value;
  map["checkpoints"].push_back(checkpointSample());
  // Re-encoded to bring the keys into the encoder's order; every value above is kept as given.
  const Value encoded = RivuRun::fromMap(map).toMap();
  // Guards the sample itself: a value the decoder would normalize, such as an attempt of 0, would
  // differ here instead of slipping into the round trip already altered.
  for (const auto& [key, value] : map.items()) EXPECT_EQ(encoded[key], value) << key;
  return encoded;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RecordRoundTrip,
    ::testing::Values(
        roundTripCase<RivuRunHandoff>("handoff", handoffSample()),
        roundTripCase<RivuRunHandoff>(
            "bare handoff",
            parseJson(R"({"summary":"","nextAction":"","agentBackend":"","createdAtIso8601":"",
                          "providerThreadId":null,"currentStep":null,"workerOutcome":null})")),
        roundTripCase<RivuRunCheckpoint>("checkpoint", checkpointSample()),
        roundTripCase<RivuRun>("run", runSample()),
        roundTripCase<RivuRun>("empty run", RivuRun::fromMap(Value::object()).toMap())),
    roundTripCaseName);

// An attempt of 0 is raised to 1, just like an absent one. dispatchPriority is only read: "high"
// becomes priority 100 and the old key is not written again. Absent optional fields go two ways,
// since controlRequest is left out while draftPullRequestUrl is written as null.
TEST(RivuRunTest, EncodesDefaultsForAbsentCountsAndLists) {
  const Value encoded =
      RivuRun::fromMap(parseJson(R"({"attempt":0,"dispatchPriority":"high"})")).toMap();
  EXPECT_EQ(encoded["attempt"], 1);
  EXPECT_EQ(encoded["leaseFence"], 0);
  EXPECT_EQ(encoded["checkpoints"], Value::array());
  EXPECT_EQ(encoded["requiredHostCapabilities"], Value::array());
  EXPECT_EQ(encoded["priority"], 100);
  EXPECT_EQ(encoded["mergePolicy"], "review");
  EXPECT_EQ(encoded["phase"], "waitingForHost");
  EXPECT_FALSE(encoded.contains("dispatchPriority"));
  EXPECT_FALSE(encoded.contains("controlRequest"));
  EXPECT_FALSE(encoded.contains("recoveryFailure"));
  EXPECT_TRUE(encoded["draftPullRequestUrl"].is_null());
  EXPECT_EQ(RivuRun::fromMap(parseJson(R"({})")).toMap()["attempt"], 1);
}

// The dispatch value is consulted only when priority is null. Numbers are cut towards zero, so
// 42.9 gives 42 and -3.7 gives -3. "high" gives 100 and other text 0. Infinity and NaN give 0 and
// do not fall back to the dispatch value, even if that is "high".
TEST(RivuRunTest, Priorities) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value priority;
    Value dispatch;
    std::int64_t expected;
  } cases[] = {
      {42.9, nullptr, 42},        {-3.7, nullptr, -3}, {nullptr, "high", 100},
      {"high", nullptr, 100},     {"low", "high", 0},  {inf, "high", 0},
      {std::nan(""), nullptr, 0}, {7, "high", 7},      {nullptr, "HIGH", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RivuRun::normalizePriority(c.priority, c.dispatch), c.expected)
        << toJson(c.priority) << " " << toJson(c.dispatch);
  }
  // JSON has no way to write infinity, so the map is filled by hand to take this value through
  // fromMap.
  Value map = Value::object();
  map["priority"] = inf;
  EXPECT_EQ(RivuRun::fromMap(map).priority, 0);
}

// Case, outer spaces and the separators between words do not matter, and several older names lead
// to awaitingMergeAuthorization. Unknown text, null and even a number give waitingForHost instead
// of an error.
TEST(RivuRunTest, PhaseDecoder) {
  const std::pair<const char*, RivuRunPhase> cases[] = {
      {R"("awaiting_review")", RivuRunPhase::awaitingMergeAuthorization},
      {R"("Merge Review")", RivuRunPhase::awaitingMergeAuthorization},
      {R"("waiting-for-merge-authorization")", RivuRunPhase::awaitingMergeAuthorization},
      {R"("changes_requested")", RivuRunPhase::changesRequested},
      {R"("waiting_for_host")", RivuRunPhase::waitingForHost},
      {R"(" WAITINGFORHOST ")", RivuRunPhase::waitingForHost},
      {R"("Working")", RivuRunPhase::working},
      {R"("nonsense")", RivuRunPhase::waitingForHost},
      {"null", RivuRunPhase::waitingForHost},
      {"3", RivuRunPhase::waitingForHost},
  };
  for (const auto& [json, phase] : cases) {
    EXPECT_EQ(fromPersistedValue<RivuRunPhase>(parseJson(json)), phase) << json;
  }
}

// Unlike phases, control requests must match exactly: "Pause" is dropped, so a misspelt request
// has no effect.
TEST(RivuRunTest, ControlRequestIsExact) {
  EXPECT_EQ(RivuRun::fromMap(parseJson(R"({"controlRequest":"Pause"})")).controlRequest,
            std::nullopt);
  EXPECT_EQ(RivuRun::fromMap(parseJson(R"({"controlRequest":"removeFromQueue"})")).controlRequest,
            RivuRunControlAction::removeFromQueue);
}

TEST(RivuRunTest, WrongKindsFail) {
  // Each row has one value of the wrong kind, one of them nested in a checkpoint. Such an error
  // fails the whole run, and a 1 is not taken for true.
  for (const char* json : {R"({"attempt":"2"})", R"({"checkpoints":{}})",
                           R"({"checkpoints":[{"paths":"a"}]})", R"({"sessionBoundLease":1})",
                           R"({"requiredHostCapabilities":"gpu"})", R"({"leaseHostId":5})"}) {
    EXPECT_THROW(RivuRun::fromMap(parseJson(json)), RecordDecodeError) << json;
  }
}

// Times of one morning in UTC.
std::string at(int hour, int minute) {
  // The hour and minute become an offset in milliseconds: at(9, 30) adds (540 + 30) * 60000 =
  // 34200000. The result has the same text form as the derived times, so they can be compared as
  // strings.
  return formatRecordTime(Instant::fromMillisecondsSinceEpoch(
      1767225600000 + (static_cast<std::int64_t>(hour) * 60 + minute) * 60000));
}

TEST(RivuRunTest, ExecutionStartOfRetriedRuns) {
  Value map = Value::object();
  map["attempt"] = 3;
  map["activeAtIso8601"] = at(9, 0);
  map["releasedAtIso8601"] = at(10, 0);
  map["phase"] = "queued";
  // On a third attempt without a timing version, the stored times may belong to an earlier
  // attempt, so neither a start nor a release is derived from them.
  EXPECT_EQ(RivuRun::fromMap(map).executionStartedAtIso8601(), std::nullopt);
  EXPECT_EQ(RivuRun::fromMap(map).legacyUnownedReleaseAt(), std::nullopt);
  map["executionTimingVersion"] = 1;
  // With a timing version set, the same timestamps are accepted despite the retries.
  EXPECT_EQ(RivuRun::fromMap(map).executionStartedAtIso8601(), at(9, 0));
  map.erase("activeAtIso8601");
  map["claimedAtIso8601"] = at(8, 0);
  // The claim time stands in when there is no active time.
  EXPECT_EQ(RivuRun::fromMap(map).executionStartedAtIso8601(), at(8, 0));
}

TEST(RivuRunTest, IdleStartOfARunThatLostItsHost) {
  Value map = Value::object();
  map["phase"] = "queued";
  map["claimedAtIso8601"] = at(9, 0);
  map["lastHeartbeatAtIso8601"] = at(9, 30);
  map["releasedAtIso8601"] = at(10, 0);
  // The last heartbeat came before the release and no host holds the lease, so the run has been
  // idle since the release.
  EXPECT_EQ(RivuRun::fromMap(map).resolvedExecutionIdleStartedAtIso8601(), at(10, 0));

  Value renewedLater = map;
  renewedLater["lastHeartbeatAtIso8601"] = at(10, 5);
  // A heartbeat at 10:05, after the release at 10:00, means the run was still being worked on, so
  // the release no longer marks the start of idleness.
  EXPECT_EQ(RivuRun::fromMap(renewedLater).resolvedExecutionIdleStartedAtIso8601(), std::nullopt);
  renewedLater["controlRequest"] = "pause";
  renewedLater["controlRequestedAtIso8601"] = at(10, 20);
  // A pause request gives a start of its own, independent of the release that was just ruled out.
  EXPECT_EQ(RivuRun::fromMap(renewedLater).resolvedExecutionIdleStartedAtIso8601(), at(10, 20));

  Value owned = map;
  owned["leaseHostId"] = "h1";
  // A run with a lease host is not idle merely because an old release time is still stored.
  EXPECT_EQ(RivuRun::fromMap(owned).resolvedExecutionIdleStartedAtIso8601(), std::nullopt);

  // Resumed after the release and paused in between: idle since the resume.
  Value resumed = map;
  resumed["pausedAtIso8601"] = at(10, 10);
  resumed["resumedAtIso8601"] = at(10, 30);
  EXPECT_EQ(RivuRun::fromMap(resumed).resolvedExecutionIdleStartedAtIso8601(), at(10, 30));
  // ... unless an earlier pause request started idleness.
  resumed["controlRequest"] = "pause";
  // No request time is stored here, so the pause at 10:10 supplies the start.
  EXPECT_EQ(RivuRun::fromMap(resumed).resolvedExecutionIdleStartedAtIso8601(), at(10, 10));
}

TEST(RivuRunTest, StoredIdleStartAndTerminalRuns) {
  Value map = Value::object();
  map["executionIdleStartedAtIso8601"] = "2026-01-01T10:00:00+02:00";
  map["phase"] = "completed";
  // A usable stored start wins even for a completed run. It is rewritten in UTC with milliseconds:
  // 10:00 at +02:00 becomes 08:00.
  EXPECT_EQ(RivuRun::fromMap(map).resolvedExecutionIdleStartedAtIso8601(),
            "2026-01-01T08:00:00.000Z");
  map.erase("executionIdleStartedAtIso8601");
  map["pausedAtIso8601"] = at(9, 0);
  map["controlRequest"] = "pause";
  // Without a stored start, a completed run is not idle, even though a pause is still recorded.
  EXPECT_EQ(RivuRun::fromMap(map).resolvedExecutionIdleStartedAtIso8601(), std::nullopt);
  map["phase"] = "paused";
  map["executionIdleStartedAtIso8601"] = "not a time";
  // An unreadable stored start is ignored, and the pause time is used as if nothing had been
  // stored.
  EXPECT_EQ(RivuRun::fromMap(map).resolvedExecutionIdleStartedAtIso8601(), at(9, 0));
}

TEST(RivuRunTest, PausedDurations) {
  Value map = Value::object();
  map["activeAtIso8601"] = at(9, 0);
  map["pausedAtIso8601"] = at(9, 10);
  map["resumedAtIso8601"] = at(9, 40);
  // From 9:10 to 9:40 is 30 minutes, or 1800000 milliseconds.
  EXPECT_EQ(RivuRun::fromMap(map).resolvedPausedDurationMillis(), 1800000);
  map["resumedAtIso8601"] = at(9, 5);
  // A resume before the pause would give a negative span, which is held at 0.
  EXPECT_EQ(RivuRun::fromMap(map).resolvedPausedDurationMillis(), 0);
  map["pausedDurationMillis"] = -5;
  EXPECT_EQ(RivuRun::fromMap(map).resolvedPausedDurationMillis(), 0);
  map["pausedDurationMillis"] = 1234.9;
  // The stored duration replaces the derived one, which would still be 0 here. It loses its
  // fraction, and a negative one counts as 0.
  EXPECT_EQ(RivuRun::fromMap(map).resolvedPausedDurationMillis(), 1234);

  // Released at ten with no lease host, paused at ten past, resumed at half past: the unowned
  // time before the pause counts as paused too.
  Value released = Value::object();
  released["phase"] = "paused";
  released["claimedAtIso8601"] = at(9, 0);
  released["releasedAtIso8601"] = at(10, 0);
  released["pausedAtIso8601"] = at(10, 10);
  released["resumedAtIso8601"] = at(10, 30);
  // The pause from 10:10 to 10:30 gives 20 minutes, and the unowned time from 10:00 to 10:10 adds
  // the other 10.
  EXPECT_EQ(RivuRun::fromMap(released).resolvedPausedDurationMillis(), 20 * 60000 + 10 * 60000);
}

// The text is trimmed and its end kept. When it is too long, an ellipsis and a line break take two
// units of the limit: with 6, four remain for "6789". Limits of 2 or less leave no room for that
// mark, so the bare tail is returned.
TEST(RivuRunHandoffTest, BoundedTail) {
  EXPECT_EQ(RivuRunHandoff::boundedTail("  short  ", 10), "short");
  EXPECT_EQ(RivuRunHandoff::boundedTail("0123456789", 2), "89");
  EXPECT_EQ(RivuRunHandoff::boundedTail("0123456789", 1), "9");
  EXPECT_EQ(RivuRunHandoff::boundedTail("0123456789", 0), "");
  EXPECT_EQ(RivuRunHandoff::boundedTail("0123456789", 6), "\u2026\n6789");
  // A line break soon after the cut moves the cut to the next line's start.
  EXPECT_EQ(RivuRunHandoff::boundedTail("abcdef\nxyz", 8), "\u2026\nxyz");
  // A cut never splits a surrogate pair: "😀" is two units.
  EXPECT_EQ(RivuRunHandoff::boundedTail("abc\U0001F600de", 5), "\u2026\nde");
  EXPECT_EQ(RivuRunHandoff::boundedTail("abc\U0001F600de", 2), "de");
  // The text is four units long and the cut falls inside the emoji. The leftover half is dropped,
  // so the result is shorter than the limit.
  EXPECT_EQ(RivuRunHandoff::boundedTail("ab\U0001F600", 1), "");
}

TEST(RivuRunHandoffTest, BoundedTailLooksForALineStartFewerThan160UnitsAfterTheCut) {
  // Budget 302 keeps 300 units after the ellipsis: the cut of a 350-unit text is at 50, and the
  // only line break lies `distance` units after it.
  struct Case {
    std::size_t distance;
    std::string kept;
  };
  // At 159 the cut moves past the line break and only the 140 b's remain. At 160 it stays, and the
  // result fills the budget: 2 + 160 + 1 + 139 = 302.
  const Case cases[] = {
      {0, std::string(299, 'b')},
      {159, std::string(140, 'b')},
      {160, std::string(160, 'a') + "\n" + std::string(139, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distance);
    // The number of b's shrinks as the distance grows, so the text stays 350 units long and the
    // cut stays at 50.
    const std::string input = std::string(50, 'p') + std::string(c.distance, 'a') + "\n" +
                              std::string(299 - c.distance, 'b');
    EXPECT_EQ(RivuRunHandoff::boundedTail(input, 302), "\u2026\n" + c.kept);
  }
}

// With an empty transcript, the packed string is just the bounded outcome without markers. The
// limit is 3500 units, of which the ellipsis and its line break take two.
TEST(RivuRunHandoffTest, LongOutcomeKeepsItsEndFromALineStart) {
  std::string outcome(4000, 'a');
  outcome += "\n";
  outcome += std::string(999, 'b');
  const std::string packed = RivuRunHandoff::encodeWorkerSummary(outcome, "");
  // The cut falls at 5000 - 3498 = 1502 units; the line break at 4000 is too far to move to.
  EXPECT_EQ(text::utf16Length(packed), 3500u);
  EXPECT_TRUE(packed.starts_with("\u2026\naaa"));
  EXPECT_TRUE(packed.ends_with(std::string(999, 'b')));

  // This text is also 5000 units long, so the cut is again at 1502, but the line break at 1550 is
  // only 48 units on. The cut moves past it and the result is 3451 units, shorter than the limit.
  std::string near(1550, 'a');
  near += "\n";
  near += std::string(3449, 'b');
  const std::string moved = RivuRunHandoff::encodeWorkerSummary(near, "");
  EXPECT_EQ(moved, "\u2026\n" + std::string(3449, 'b'));
}

TEST(RivuRunHandoffTest, PackAndUnpack) {
  // Both parts are trimmed before packing, and the transcript comes first, although the outcome is
  // the first argument.
  const std::string packed = RivuRunHandoff::encodeWorkerSummary("  Done  ", "  did work ");
  EXPECT_EQ(packed, std::string(RivuRunHandoff::kSessionMarker) + "did work" +
                        std::string(RivuRunHandoff::kOutcomeMarker) + "Done");
  const auto unpacked = RivuRunHandoff::decodeWorkerSummary(packed);
  EXPECT_EQ(unpacked.outcome, "Done");
  EXPECT_EQ(unpacked.workTranscript, "did work");

  // An overlong transcript loses its beginning, not its end, and the outcome stays whole. The
  // limit applies to the packed string, markers included.
  const std::string longTranscript = "start\n" + std::string(5000, 'w') + "\nthe end";
  const std::string bounded = RivuRunHandoff::encodeWorkerSummary("ok", longTranscript);
  EXPECT_LE(text::utf16Length(bounded), 3500u);
  const auto cut = RivuRunHandoff::decodeWorkerSummary(bounded);
  EXPECT_TRUE(cut.workTranscript.ends_with("the end"));
  EXPECT_FALSE(cut.workTranscript.starts_with("start"));
  EXPECT_EQ(cut.outcome, "ok");
}

TEST(RivuRunHandoffTest, UnpackWithoutMarkers) {
  const std::string outcomeMarker(RivuRunHandoff::kOutcomeMarker);
  const std::string sessionMarker(RivuRunHandoff::kSessionMarker);
  // Without the session marker at the front, the text is not treated as packed: all of it becomes
  // the outcome, trimmed, with any outcome marker left in.
  auto noSession = RivuRunHandoff::decodeWorkerSummary(" work" + outcomeMarker + "out ");
  EXPECT_EQ(noSession.outcome, "work" + outcomeMarker + "out");
  EXPECT_EQ(noSession.workTranscript, "");
  const std::string onlySession = sessionMarker + "text";
  EXPECT_EQ(RivuRunHandoff::decodeWorkerSummary(onlySession).outcome, text::trim(onlySession));
  // The split is at the last outcome marker, so a transcript that happens to contain the marker
  // text comes back whole.
  auto several = RivuRunHandoff::decodeWorkerSummary(sessionMarker + "a" + outcomeMarker + "b" +
                                                     outcomeMarker + "c");
  EXPECT_EQ(several.outcome, "c");
  EXPECT_EQ(several.workTranscript, "a" + outcomeMarker + "b");
}

TEST(RivuRunCheckpointTest, DefaultsAndLenientHandoff) {
  // A handoff that is not an object is read as absent, but an object with a field of the wrong
  // type still fails the checkpoint.
  const Value encoded = RivuRunCheckpoint::fromMap(parseJson(R"({"handoff":"text"})")).toMap();
  EXPECT_EQ(encoded["paths"], Value::array());
  EXPECT_EQ(encoded["sequence"], 0);
  EXPECT_TRUE(encoded["handoff"].is_null());
  EXPECT_THROW(RivuRunCheckpoint::fromMap(parseJson(R"({"handoff":{"summary":3}})")),
               RecordDecodeError);
}

}  // namespace
}  // namespace trevix
