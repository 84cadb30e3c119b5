/*
 * Checks what the read telemetry counts and when it reports. Activity reaches a meter in two ways:
 * measured queries and documents run against the embedded backend and are counted on the way, or a
 * test calls the telemetry's own recording functions. The counts are then read from the meter of a
 * feed, or from the report text handed to a callback. Reporting periods pass when a test advances
 * the fixture's clock. Backend events arrive asynchronously, so the listener tests wait with
 * spinUntil before they read a count.
 */
#include "gateway/core/rivu_read_telemetry.h"

#include "backend/api/document_store.h"
#include "backend/api/write_batch.h"
#include "backend/embedded/client/embedded_document_store.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_measured_firestore_document.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "support/embedded_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

class RivuReadTelemetryTest : public test::EmbeddedBackendTest {
 protected:
  // The tests read and write below accounts/alice, which this user may do; accounts/bob is used
  // for the refused read.
  void SetUp() override { signIn("alice"); }

  // Returns a reference to the telemetry's own meter, not a copy, so a test can hold it and see
  // later counts change. An unknown feed throws and is not created, which would change what
  // meters() lists.
  const RivuReadMeter& meter(const std::string& feed) const {
    for (const RivuReadMeter* m : telemetry->meters()) {
      if (m->feed == feed) return *m;
    }
    throw std::logic_error("no meter " + feed);
  }

  // Declared before telemetry because the report callback writes into it through this; members are
  // destroyed in reverse order, so the fixture lets go of telemetry first.
  std::vector<std::string> reports;
  std::shared_ptr<RivuReadTelemetry> telemetry = std::make_shared<RivuReadTelemetry>(
      clock, [this](const std::string& report) { reports.push_back(report); });
};

// The total is records only: 20 open + 5 live + 3 once = 28. Each pair is records/deliveries, and
// the live average 5/2 = 2.5 is printed rounded up as 3.
TEST_F(RivuReadTelemetryTest, ASummaryLineCountsRecordsDeliveriesListenersAndWrites) {
  RivuReadMeter m;
  m.feed = "conversation-feed";
  m.pathPattern = "conversation_feed/{organizationId}/{projectId}/{conversationId}/entries";
  m.source = RivuReadSource::realtimeDatabase;
  m.openRecords = 20;
  m.openDeliveries = 1;
  m.liveRecords = 5;
  m.liveDeliveries = 2;
  m.onceRecords = 3;
  m.onceReads = 1;
  m.listenersOpened = 4;
  m.listenersActive = 1;
  m.peak = 2;
  EXPECT_EQ(m.summaryLine(),
            "conversation-feed [realtime] "
            "conversation_feed/{organizationId}/{projectId}/{conversationId}/entries: 28 records "
            "(open 20/1, live 5/2 avg 3, once 3/1) listeners 4 opened, 1 active, peak 2, writes 0 "
            "published, 0 suppressed");
  // With no live deliveries the average must be printed as 0 instead of dividing by zero.
  m.liveRecords = 0;
  m.liveDeliveries = 0;
  EXPECT_NE(m.summaryLine().find("live 0/0 avg 0"), std::string::npos);
}

TEST_F(RivuReadTelemetryTest, AQueryListenerCountsItsFirstSnapshotThenItsChanges) {
  const CollectionReference tickets("ostrel/v2/accounts/alice/items");
  WriteBatch batch;
  for (int i = 0; i < 20; ++i) batch.set(tickets.document("t" + std::to_string(i)), {{"n", i}});
  runTask(backend->documents().commit(std::move(batch)));

  const auto documents = backend->services().documents;
  std::vector<std::size_t> sizes;
  StreamSubscription listening =
      RivuMeasuredFirestoreQuery::measuredSnapshots(documents, telemetry, Query(tickets), "items",
                                                    "accounts/{accountId}/items")
          .listen([&sizes](const QuerySnapshot& s) { sizes.push_back(s.size()); });
  // The first snapshot has to be in before the update is sent; otherwise the change could already
  // be part of it and no live delivery would follow.
  ASSERT_TRUE(spinUntil([&] { return !sizes.empty(); }));
  runTask(backend->documents().update(tickets.document("t3"), {{FieldPath::fromDotted("n"), 33}}));
  ASSERT_TRUE(spinUntil([&] { return sizes.size() >= 2; }));

  const RivuReadMeter& items = meter("items");
  // The first snapshot counts its 20 documents as open. The second still holds 20, but only the
  // changed t3 counts as live, so records measure what was delivered anew, not the size of the
  // result.
  EXPECT_EQ(items.openRecords, 20);
  EXPECT_EQ(items.openDeliveries, 1);
  EXPECT_EQ(items.liveRecords, 1);
  EXPECT_EQ(items.liveDeliveries, 1);
  EXPECT_NE(items.summaryLine().find("live 1/1 avg 1"), std::string::npos);
  EXPECT_EQ(items.listenersActive, 1);
  // Cancelling closes the listener on the meter at once, before the event loop runs again.
  listening.cancel();
  EXPECT_EQ(items.listenersActive, 0);
  // Runs what is still queued while sizes, captured by reference in the listener, is alive.
  flushEvents();
}

TEST_F(RivuReadTelemetryTest, AFailingListenerArrivesWrappedAndClosesItsMeterOnce) {
  const auto documents = backend->services().documents;
  std::exception_ptr failure;
  bool done = false;
  StreamSubscription listening =
      RivuMeasuredFirestoreDocument::measuredSnapshots(
          documents, telemetry, DocumentReference("ostrel/v2/accounts/bob/private/x"),
          "private-doc", "accounts/{accountId}/private/{id}")
          .listen(
              {}, [&failure](std::exception_ptr e) { failure = e; }, [&done] { done = true; });
  // Waits for completion rather than for the error, so that the meter has seen the end of the
  // stream before cancel is called on top of it.
  ASSERT_TRUE(spinUntil([&] { return done; }));
  const auto error = test::errorAs<RivuFoundationException>(failure);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "permission-denied");
  EXPECT_EQ(error->operation(), "private-doc");
  // Completion, then cancellation: the listener counts as closed once.
  listening.cancel();
  const RivuReadMeter& m = meter("private-doc");
  EXPECT_EQ(m.listenersOpened, 1);
  EXPECT_EQ(m.listenersActive, 0);
  // The same feed and pattern lead back to the same meter, so the count held in m goes from 0 to
  // 1. Had the end been counted twice, it would not start from 0.
  telemetry->openListener("private-doc", "accounts/{accountId}/private/{id}",
                          RivuReadSource::firestore);
  EXPECT_EQ(m.listenersActive, 1);
  flushEvents();
}

TEST_F(RivuReadTelemetryTest, AOneTimeReadAsksTheServerAndCountsOnlySuccess) {
  const CollectionReference items("ostrel/v2/accounts/alice/items");
  runTask(backend->documents().set(items.document("a"), {{"n", 1}}));
  runTask(backend->documents().set(items.document("b"), {{"n", 2}}));
  const auto documents = backend->services().documents;
  const QuerySnapshot read = runTask(RivuMeasuredFirestoreQuery::measuredGet(
      documents, telemetry, Query(items), "items-once", "accounts/{accountId}/items"));
  EXPECT_EQ(read.size(), 2u);
  // Shows that the answer came from the server and not from documents this client had just written
  // and may hold itself.
  EXPECT_FALSE(read.metadata().fromCache);
  EXPECT_EQ(meter("items-once").onceRecords, 2);
  EXPECT_EQ(meter("items-once").onceReads, 1);

  // Offline, the cache still holds both documents, but a server read fails and counts nothing.
  std::dynamic_pointer_cast<EmbeddedDocumentStore>(documents)->setOnline(false);
  EXPECT_THAT(RivuMeasuredFirestoreQuery::measuredGet(documents, telemetry, Query(items), "others",
                                                      "accounts/{accountId}/items"),
              test::FailsWithErrorThat<RivuFoundationException>(::testing::AllOf(
                  ::testing::Property(&RivuFoundationException::code, "unavailable"),
                  ::testing::Property(&RivuFoundationException::operation, "others"))));
  // The failed read must not even create a meter. The list is searched by hand because meter()
  // throws for an unknown feed.
  for (const RivuReadMeter* m : telemetry->meters()) EXPECT_NE(m->feed, "others");
}

// The deliveries carry 30 to 39 records, 345 in all, and the two writes make 347 operations. The
// writes share one feed of their own, hence 11 feeds.
TEST_F(RivuReadTelemetryTest, ReportsListTheBusiestFeedsAndStopAfterAQuietPeriod) {
  for (int i = 0; i < 10; ++i) {
    telemetry->recordDelivery("feed-" + std::to_string(i), true, "p", 30 + i,
                              RivuReadSource::firestore);
  }
  telemetry->recordWrite(false);
  telemetry->recordWrite(true);
  ASSERT_TRUE(telemetry->isReporting());
  EXPECT_EQ(telemetry->totalOperations(), 347);

  advance(300s);
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> lines;
  std::stringstream text(reports[0]);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  EXPECT_EQ(lines[0],
            "Trevix Rivu backend traffic: 347 operations across 11 feeds (+347 since the last "
            "report)");
  // Eight feeds, busiest first; writes are no records, so the runtime feed is not among them.
  ASSERT_EQ(lines.size(), 9u);
  // rfind with position 0 can only match at the start, so this tests the line's prefix and leaves
  // the rest of the summary open.
  EXPECT_EQ(lines[1].rfind("  feed-9 [firestore] p: 39 records", 0), 0u) << lines[1];
  EXPECT_EQ(lines[8].rfind("  feed-2 [firestore] p: 32 records", 0), 0u) << lines[8];
  // Below 200 new operations a period writes nothing and the timer stops.
  telemetry->recordOnce("feed-1", "p", 5);
  // Only 5 operations are new, so the period stays silent. They are not dropped, though: the next
  // report still includes them.
  advance(300s);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_FALSE(telemetry->isReporting());
  advance(1500s);
  EXPECT_EQ(reports.size(), 1u);
  // The next metered activity starts it again.
  telemetry->recordOnce("feed-1", "p", 400);
  EXPECT_TRUE(telemetry->isReporting());
  advance(300s);
  ASSERT_EQ(reports.size(), 2u);
  // 5 from the silent period plus 400 now: the difference is taken from the last report written,
  // not from the last period that ended.
  EXPECT_NE(reports[1].find("(+405 since the last report)"), std::string::npos) << reports[1];
}

// 199 is the largest count that stays silent, one below the threshold of 200. The timer stops here
// too, although no report was ever written.
TEST_F(RivuReadTelemetryTest, AFirstPeriodBelowTheThresholdWritesNothing) {
  telemetry->recordDelivery("small", true, "p", 199, RivuReadSource::firestore);
  advance(300s);
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(telemetry->isReporting());
}

}  // namespace
}  // namespace trevix
