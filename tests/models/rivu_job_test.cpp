/*
 * Checks how a job's stored status, times and start requests are decoded and encoded, and how one
 * job is picked out of several. Small JSON texts become jobs through job(), and the tests then
 * query the job or pass it to RivuJobSelection. Encoding must preserve the stored alias of a
 * status even though the decoded status is an ordinary one. Selection goes by class first, then by
 * queue time and last by id, which makes the result independent of the input order.
 */
#include "models/rivu_job.h"
#include "models/rivu_job_selection.h"

#include "base/field_reader.h"
#include "base/value.h"
#include "models/record_time.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using testing::RecordRoundTrip;
using testing::roundTripCase;
using testing::roundTripCaseName;

RivuJob job(const char* json) {
  return RivuJob::fromMap(parseJson(json));
}

// Starts from an encoded empty job so that the keys toMap writes are present, then lays the sample
// values over it. The two start request keys are new at that point, because an empty job leaves
// them out.
Value jobSample() {
  Value map = RivuJob::fromMap(Value::object()).toMap();
  const Value changes = parseJson(R"({"id":"r1","projectId":"p","ticketId":"t",
    "status":"paused","workerThreadId":"w","currentStep":"work","startedAtIso8601":"s",
    "updatedAtIso8601":"u","prUrl":"https://pr","pausedDurationMillis":5,"executionId":"r1:3",
    "checkpoints":[{"id":"c"}],"startRequestedAtIso8601":"sr","startDeadlineAtIso8601":"sd"})");
  for (const auto& [key, value] : changes.items()) map[key] = value;
  return map;
}

// The alias inputs are encoded once beforehand, since "claimed_v2" gains a claimedStatus key on
// the way and would not match its short form.
INSTANTIATE_TEST_SUITE_P(
    Jobs, RecordRoundTrip,
    ::testing::Values(
        roundTripCase<RivuJob>("job", jobSample()),
        roundTripCase<RivuJob>("empty job", RivuJob::fromMap(Value::object()).toMap()),
        roundTripCase<RivuJob>("claimed alias",
                               RivuJob::fromMap(parseJson(R"({"status":"claimed_v2"})")).toMap()),
        roundTripCase<RivuJob>("queued alias",
                               RivuJob::fromMap(parseJson(R"({"status":"queued_v2"})")).toMap())),
    roundTripCaseName);

// "claimed_v2" is a wrapper whose real status sits in claimedStatus, with working as the fallback.
// "queued_v2" carries no second status, so a claimedStatus beside it is dropped.
TEST(RivuJobTest, StoredStatusAliases) {
  const Value claimed = job(R"({"status":"claimed_v2"})").toMap();
  EXPECT_EQ(job(R"({"status":"claimed_v2"})").status, RivuJobStatus::working);
  EXPECT_EQ(claimed["status"], "claimed_v2");
  EXPECT_EQ(claimed["claimedStatus"], "working");
  // Key order is part of the encoded form: claimedStatus must come directly after status.
  // Alphabetical order would put it before.
  auto it = claimed.begin();
  while (it.key() != "status") ++it;
  EXPECT_EQ((++it).key(), "claimedStatus");

  EXPECT_EQ(job(R"({"status":"claimed_v2","claimedStatus":"reviewing"})").status,
            RivuJobStatus::reviewing);
  const Value queued = job(R"({"status":"queued_v2","claimedStatus":"x"})").toMap();
  EXPECT_EQ(job(R"({"status":"queued_v2"})").status, RivuJobStatus::queued);
  EXPECT_EQ(queued["status"], "queued_v2");
  EXPECT_FALSE(queued.contains("claimedStatus"));

  // Status names are case-sensitive. An unknown one becomes idle and is written back as idle, so
  // the original text is lost; a value that is not text throws.
  EXPECT_EQ(job(R"({"status":"Working"})").status, RivuJobStatus::idle);
  EXPECT_EQ(job(R"({"status":"Working"})").toMap()["status"], "idle");
  EXPECT_THROW(job(R"({"status":3})"), RecordDecodeError);
  EXPECT_THROW(job(R"({"checkpoints":{}})"), RecordDecodeError);
  // Inside a proper list, elements that are not maps are skipped, leaving one of three.
  EXPECT_EQ(job(R"({"checkpoints":[{"id":"a"},"x",2]})").checkpoints->size(), 1u);
}

// Most absent values here are written as null or empty text, but the start request keys are left
// out, so a reader can test for their presence.
TEST(RivuJobTest, EncodesAbsentAsNullExceptStartRequests) {
  const Value encoded = RivuJob::fromMap(Value::object()).toMap();
  EXPECT_TRUE(encoded["checkpoints"].is_null());
  EXPECT_TRUE(encoded["workerThreadId"].is_null());
  EXPECT_EQ(encoded["currentStep"], "");
  EXPECT_FALSE(encoded.contains("startRequestedAtIso8601"));
  EXPECT_FALSE(encoded.contains("startDeadlineAtIso8601"));
}

TEST(RivuJobTest, DeletionAndWaiting) {
  EXPECT_FALSE(job(R"({"status":"approved"})").preventsTicketDeletion());
  EXPECT_TRUE(job(R"({"status":"working"})").preventsTicketDeletion());
  // A queued job blocks deletion once it has a start time; one that never started does not.
  EXPECT_TRUE(job(R"({"status":"queued","startedAtIso8601":"t"})").preventsTicketDeletion());
  EXPECT_FALSE(job(R"({"status":"queued"})").preventsTicketDeletion());
  EXPECT_TRUE(job(R"({"status":"deployed"})").preventsTicketDeletion());
  EXPECT_FALSE(job(R"({"status":"failed"})").preventsTicketDeletion());

  // Queued alone is not enough; the current step must name the wait.
  EXPECT_TRUE(job(R"({"status":"queued","currentStep":"waitingForHost"})").isWaitingForHost());
  EXPECT_FALSE(job(R"({"status":"queued"})").isWaitingForHost());
  // Waiting for delivery needs a queued job that has started and has a validation id that is not
  // empty.
  EXPECT_TRUE(job(R"({"status":"queued","startedAtIso8601":"t","candidateValidationId":"v"})")
                  .isWaitingForDelivery());
  EXPECT_FALSE(job(R"({"status":"queued","startedAtIso8601":"t","candidateValidationId":""})")
                   .isWaitingForDelivery());
}

TEST(RivuJobTest, RunStartAndInactivity) {
  // The run start is moved forward by the paused time: 09:00:00 plus 90,000 ms is 09:01:30. The
  // spaces around the stored time are tolerated.
  const RivuJob started = job(R"({"status":"paused","startedAtIso8601":" 2026-01-01T09:00:00Z ",
              "pausedDurationMillis":90000,"pausedAtIso8601":"2026-01-01T09:10:00Z"})");
  EXPECT_EQ(started.runStartedAtIso8601(), "2026-01-01T09:01:30.000Z");
  // A paused job without an idle start measures up to its pause.
  EXPECT_EQ(started.inactiveExecutionDurationMillis(), 8 * 60000 + 30000);

  // The idle start lies an hour before the run start, and the result is held at 0 instead of going
  // negative.
  const RivuJob idleBefore = job(R"({"status":"queued","startedAtIso8601":"2026-01-01T09:00:00Z",
              "executionIdleStartedAtIso8601":"2026-01-01T08:00:00Z"})");
  EXPECT_EQ(idleBefore.inactiveExecutionDurationMillis(), 0);
  // A working job has no inactive duration, even with an idle start on record.
  EXPECT_EQ(job(R"({"status":"working","startedAtIso8601":"2026-01-01T09:00:00Z",
                    "executionIdleStartedAtIso8601":"2026-01-01T10:00:00Z"})")
                .inactiveExecutionDurationMillis(),
            std::nullopt);
  // A start time that cannot be parsed gives no value instead of an error.
  EXPECT_EQ(job(R"({"startedAtIso8601":"soon"})").runStartedAtIso8601(), std::nullopt);
  EXPECT_EQ(job(R"({"status":"failed","startedAtIso8601":"2026-01-01T09:00:00Z"})")
                .inactiveExecutionDurationMillis(),
            std::nullopt);
}

TEST(RivuJobSelectionTest, PicksTheJobToShow) {
  EXPECT_EQ(RivuJobSelection::select({}), std::nullopt);
  const std::vector<RivuJob> jobs = {
      job(R"({"id":"failed","status":"failed","updatedAtIso8601":"1"})"),
      job(R"({"id":"merged","status":"merged","updatedAtIso8601":"0"})"),
      job(R"({"id":"requested","status":"queued","startRequestedAtIso8601":"x",
              "updatedAtIso8601":"9"})"),
  };
  // The requested job is last in the list and has the latest update time, yet its open start
  // request puts it ahead of the failed and merged ones.
  EXPECT_EQ(RivuJobSelection::select(jobs)->id, "requested");

  const std::vector<RivuJob> paused = {
      job(R"({"id":"b","status":"paused","queuedAtIso8601":"q"})"),
      job(R"({"id":"a","status":"paused","queuedAtIso8601":"q"})"),
      job(R"({"id":"c","status":"queued","queuedAtIso8601":"a"})"),
  };
  // "c" has the earliest queue time but loses because it is queued, not paused. "a" and "b" share
  // the time "q", so the smaller id decides, against their order in the list.
  EXPECT_EQ(RivuJobSelection::select(paused)->id, "a");
}

TEST(RivuJobSelectionTest, ClassesAndQueueOrder) {
  EXPECT_EQ(RivuJobSelection::priority(job(R"({"status":"validating"})")), 0);
  // A start request stops counting once the job has started; the class is then 2, as for a plain
  // queued job.
  EXPECT_EQ(RivuJobSelection::priority(job(R"({"status":"queued","startRequestedAtIso8601":"x",
                                                "startedAtIso8601":"y"})")),
            2);
  EXPECT_EQ(RivuJobSelection::priority(job(R"({"status":"blocked"})")), 1);
  EXPECT_EQ(RivuJobSelection::priority(job(R"({"status":"queued"})")), 2);
  EXPECT_EQ(RivuJobSelection::priority(job(R"({"status":"idle"})")), 3);

  // Without a queue time a job is ordered by its last change.
  const RivuJob early = job(R"({"id":"z","updatedAtIso8601":"2026-01-01"})");
  // The ids would give the opposite order, which shows that time is compared before id.
  const RivuJob late = job(R"({"id":"a","queuedAtIso8601":"2026-01-02"})");
  EXPECT_LT(RivuJobSelection::compareQueued(early, late), 0);
  EXPECT_GT(RivuJobSelection::compareQueued(late, early), 0);
  // With no times on either side, the id alone decides.
  EXPECT_LT(RivuJobSelection::compareQueued(job(R"({"id":"a"})"), job(R"({"id":"b"})")), 0);
  EXPECT_EQ(RivuJobSelection::compareQueued(early, early), 0);
}

}  // namespace
}  // namespace trevix
