// Usage records and rate-limit snapshots in the older per-owner branch, written in transactions
// through the workspace gateway, and the notification operations that are unsupported here.

#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_store.h"
#include "support/error_matchers.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix::test {
namespace {

RivuUsageRecord report(std::int64_t inputTokens, std::int64_t totalTokens) {
  RivuUsageRecord record;
  record.id = "thread-1-turn-1";
  record.threadId = "thread-1";
  record.turnId = "turn-1";
  record.projectId = "p1";
  record.inputTokens = inputTokens;
  record.totalTokens = totalTokens;
  record.startedAtIso8601 = "2026-03-01T10:00:00.000Z";
  record.observedAtIso8601 = "2026-03-01T10:05:00.000Z";
  return record;
}

RivuUsageRateLimitSnapshot snapshot(const std::string& observedAt, std::int64_t usedPercent) {
  RivuUsageRateLimitSnapshot value;
  value.id = "2026-03-01";
  value.calendarDate = "2026-03-01";
  value.usedPercent = usedPercent;
  value.remainingPercent = 100 - usedPercent;
  value.observedAtIso8601 = observedAt;
  return value;
}

class WorkspaceUsageTest : public WorkspaceGatewayTest {
 protected:
  Value stored(const std::string& relative) {
    const DocumentSnapshot snapshot = runTask(backend->documents().get(
        DocumentReference("trevix_rivu/v1/owners/" + accountId() + "/" + relative),
        Source::Server));
    return snapshot.exists() ? toValue(snapshot.data()) : Value();
  }
};

TEST_F(WorkspaceUsageTest, ReportsOfOneTurnMergeTheirCountersIdentityAndCompletion) {
  // The new report has more tokens overall, so it is the newer one; its smaller input count
  // still loses to the stored one while neither is final.
  RivuUsageRecord older = report(100, 100);
  older.ticketId = "t1";
  older.startedAtIso8601 = "2026-03-01T09:59:00.000Z";
  older.completedAtIso8601 = "2026-03-01T10:30:00.000Z";
  older.workingDurationMillis = 1'000;
  older.attributablePlanPercent = 7;
  older.completionCalendarDate = "2026-03-01";
  RivuUsageRecord newer = report(80, 150);
  newer.completedAtIso8601 = "2026-03-01T10:20:00.000Z";
  newer.workingDurationMillis = 5'000;
  newer.attributablePlanPercent = 9;
  newer.model = "gpt-next";

  const Value merged = RivuGatewayImpl::mergedUsageRecord(older.toMap(), newer);
  EXPECT_EQ(merged.at("inputTokens"), 100);
  EXPECT_EQ(merged.at("totalTokens"), 150);
  EXPECT_EQ(merged.at("model"), "gpt-next");
  EXPECT_EQ(merged.at("ticketId"), "t1");
  EXPECT_EQ(merged.at("startedAtIso8601"), "2026-03-01T09:59:00.000Z");
  // The later completion is the stored one: its fields, with the longer working time.
  EXPECT_EQ(merged.at("completedAtIso8601"), "2026-03-01T10:30:00.000Z");
  EXPECT_EQ(merged.at("attributablePlanPercent"), 7);
  EXPECT_EQ(merged.at("workingDurationMillis"), 5'000);
  EXPECT_TRUE(merged.at("planWindowResetsAtIso8601").is_null());

  // A final stored report is the newer one and keeps its counters.
  RivuUsageRecord final = report(100, 100);
  final.tokenUsageIsFinal = true;
  const Value kept = RivuGatewayImpl::mergedUsageRecord(final.toMap(), report(300, 300));
  EXPECT_EQ(kept.at("inputTokens"), 100);
  EXPECT_EQ(kept.at("tokenUsageIsFinal"), true);

  RivuUsageRecord otherTurn = report(1, 1);
  otherTurn.turnId = "turn-2";
  EXPECT_THAT([&] { RivuGatewayImpl::mergedUsageRecord(older.toMap(), otherTurn); },
              ThrowsCode("invalid_state", "Usage record identity cannot be reassigned."));
}

TEST_F(WorkspaceUsageTest, RecordsAreUpsertedInTransactionsUnderTheSignedInOwner) {
  RivuUsageRecord first = report(100, 100);
  first.organizationId = "org-1";
  runTask(workspace->upsertUsageRecord(first));
  RivuUsageRecord second = report(80, 150);
  second.organizationId = "org-2";
  runTask(workspace->upsertUsageRecord(second));
  const Value record = stored("usage_records/thread-1-turn-1");
  EXPECT_EQ(record.at("inputTokens"), 100);
  EXPECT_EQ(record.at("totalTokens"), 150);
  EXPECT_EQ(record.at("organizationId"), "org-1");

  RivuUsageRecord moved = report(1, 1);
  moved.threadId = "thread-2";
  EXPECT_THAT(workspace->upsertUsageRecord(moved),
              FailsWithCode("invalid_state", "Usage record identity cannot be reassigned."));
  RivuUsageRecord anonymous = report(1, 1);
  anonymous.turnId.clear();
  EXPECT_THAT(
      workspace->upsertUsageRecord(anonymous),
      FailsWithCode("invalid_argument", "Usage records require a thread and turn identity."));
}

TEST_F(WorkspaceUsageTest, SnapshotsKeepTheLatestObservationAndTheStreamShowsTheNewest) {
  runTask(workspace->upsertUsageRateLimitSnapshot(snapshot("2026-03-01T10:00:00.000Z", 10)));
  runTask(workspace->upsertUsageRateLimitSnapshot(snapshot("2026-03-01T09:00:00.000Z", 5)));
  EXPECT_EQ(stored("usage_rate_limits/2026-03-01").at("usedPercent"), 10);
  runTask(workspace->upsertUsageRateLimitSnapshot(snapshot("2026-03-01T10:00:00.000Z", 12)));
  EXPECT_EQ(stored("usage_rate_limits/2026-03-01").at("usedPercent"), 12);

  RivuUsageRateLimitSnapshot tomorrow = snapshot("2026-03-02T08:00:00.000Z", 3);
  tomorrow.id = tomorrow.calendarDate = "2026-03-02";
  runTask(workspace->upsertUsageRateLimitSnapshot(tomorrow));
  const std::vector<RivuUsageRateLimitSnapshot> newest =
      runTask(workspace->observeUsageRateLimitSnapshots().first());
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].calendarDate, "2026-03-02");

  RivuUsageRateLimitSnapshot undated = snapshot("2026-03-03T08:00:00.000Z", 3);
  undated.calendarDate.clear();
  EXPECT_THAT(workspace->upsertUsageRateLimitSnapshot(undated),
              FailsWithCode("invalid_argument", "Usage availability snapshots require a date."));
}

TEST_F(WorkspaceUsageTest, WithoutASignedInOwnerUsageIsRefusedAndNoSharedOwnerIsWritable) {
  // Nobody may write under another owner, "signed-out" included.
  const DocumentData data = documentDataFromValue(report(1, 1).toMap());
  EXPECT_THAT(backend->documents().set(
                  DocumentReference("trevix_rivu/v1/owners/signed-out/usage_records/r1"), data),
              FailsWithCode("permission-denied"));

  runTask(workspace->signOut());
  EXPECT_THAT(
      workspace->upsertUsageRecord(report(1, 1)),
      FailsWithCode("unauthenticated", "An authenticated Trevix Rivu account is required."));
  EXPECT_THAT(workspace->upsertUsageRateLimitSnapshot(snapshot("2026-03-01T10:00:00.000Z", 1)),
              FailsWithCode("unauthenticated"));
  EXPECT_THAT(workspace->observeUsageRateLimitSnapshots().first(),
              FailsWithCode<RivuFoundationException>("unauthenticated"));
}

TEST_F(WorkspaceUsageTest, AWorkspaceStreamIsTheStreamItsBuilderReturns) {
  int built = 0;
  StreamController<int> source(StreamKind::SingleListener);
  const Stream<int> stream = workspace->workspaceStream([&built, &source] {
    ++built;
    return source.stream();
  });
  EXPECT_EQ(built, 1);
  std::vector<int> seen;
  StreamSubscription subscription = stream.listen([&seen](int value) { seen.push_back(value); });
  source.add(7);
  source.add(8);
  flushEvents();
  EXPECT_EQ(seen, (std::vector<int>{7, 8}));
  EXPECT_EQ(built, 1);
}

TEST_F(WorkspaceUsageTest, NotificationsAreUnsupportedWithoutAnyBackendCall) {
  const RivuNotificationRegistrationStatus unsupported{
      RivuNotificationRegistrationState::unsupported};
  EXPECT_EQ(runTask(workspace->registerNotifications(true)), unsupported);
  EXPECT_EQ(runTask(workspace->disableNotifications()), unsupported);
  EXPECT_EQ(runTask(workspace->readNotificationPreference()), std::nullopt);
  bool done = false;
  StreamSubscription routes = workspace->observeNotificationRoutes().listen(
      [](const RivuNotificationRoute&) { ADD_FAILURE() << "a route arrived"; }, {},
      [&done] { done = true; });
  EXPECT_TRUE(spinUntil([&] { return done; }));
}

}  // namespace
}  // namespace trevix::test
