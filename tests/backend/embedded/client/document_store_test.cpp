/*
 * Runs document store clients against one in-memory server through the in-process transport and
 * checks what reads, listeners, writes, transactions and streams report. Two clients share that
 * server but keep separate caches, so one can write while the other observes, and a read with
 * Source::Server shows what was really stored. Tasks are either driven to their end with runTask
 * or held while a test inspects the state in between. Listener callbacks arrive asynchronously, so
 * tests wait for a snapshot count before indexing into a recorder, and prove silence by waiting
 * without a new arrival.
 */
#include "backend/embedded/client/embedded_document_store.h"

#include "backend/api/backend_error.h"
#include "backend/api/deep_values.h"
#include "backend/embedded/client/snapshot_recorder.h"
#include "backend/embedded/in_process/in_process_document_transport.h"
#include "backend/embedded/open_test_rules.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::idsOf;
using test::Recorder;
using test::runTask;
using test::spinUntil;
using test::ThrowsCode;

DocumentData counted(std::int64_t count) {
  return DocumentData{{"count", count}};
}

// Raises the flag only once the write has completed; if the write throws, the flag keeps its
// value. The store, reference and data are taken by value so that the coroutine frame owns them
// across the suspension, while done is a plain pointer whose target must outlive the task.
QCoro::Task<void> setAndMark(std::shared_ptr<EmbeddedDocumentStore> store, DocumentReference target,
                             DocumentData data, bool* done) {
  co_await store->set(target, std::move(data));
  *done = true;
}

// Member order matters here: the initialisers of a and b call connect(), which reads server and
// auth, and both of those are built with clock. Moving a client above them would use members that
// are not constructed yet.
class DocumentStoreTest : public ::testing::Test {
 protected:
  // Each call makes a new transport and store over the shared server and auth, so two clients meet
  // only on the server. The sign-in step runs before the store is handed out, also for nullopt,
  // which is how a and b start.
  std::shared_ptr<EmbeddedDocumentStore> connect(std::optional<std::string> uid = std::nullopt) {
    auto store =
        EmbeddedDocumentStore::create(std::make_shared<InProcessDocumentTransport>(server, auth));
    test::signIn(*store, *auth, uid);
    return store;
  }

  // No test here moves this clock, which is why a timestamp set by the server can be compared for
  // equality with clock.now().
  ManualClock clock;
  std::shared_ptr<EmbeddedDocumentServer> server =
      test::withOpenRules(std::make_shared<EmbeddedDocumentServer>(":memory:", clock));
  std::shared_ptr<EmbeddedAuthServer> auth = test::memoryAuthServer(clock);
  std::shared_ptr<EmbeddedDocumentStore> a = connect();
  std::shared_ptr<EmbeddedDocumentStore> b = connect();
  const CollectionReference items{"ostrel/v2/items"};
  const DocumentReference doc = items.document("d1");
};

TEST_F(DocumentStoreTest, GetsFromTheServerOrFromTheCacheWhenOffline) {
  runTask(a->set(doc, {{"v", 1}}));

  // This read also puts d1 into b's cache; the offline reads below depend on it, because a made
  // the write.
  const auto fresh = runTask(b->get(doc, Source::Default));
  EXPECT_TRUE(fresh.exists());
  EXPECT_FALSE(fresh.metadata().fromCache);
  EXPECT_EQ(fresh.get(FieldPath::fromDotted("v")), BackendValue(1));

  b->setOnline(false);
  const auto cached = runTask(b->get(doc, Source::Default));
  EXPECT_TRUE(cached.metadata().fromCache);
  EXPECT_EQ(cached.data(), (DocumentData{{"v", 1}}));
  EXPECT_TRUE(runTask(b->get(doc, Source::Cache)).metadata().fromCache);
  // Source::Server does not fall back to the cache, even for a cached document. Source::Default
  // does, but b has never read "other", so it fails instead of claiming that the document does not
  // exist.
  EXPECT_THAT(b->get(doc, Source::Server), FailsWithCode("unavailable"));
  EXPECT_THAT(b->get(items.document("other"), Source::Default), FailsWithCode("unavailable"));
  EXPECT_THAT(b->get(Query(items), Source::Server), FailsWithCode("unavailable"));

  // This query never ran online on b. It is answered from the documents in the cache, here just d1
  // from the single read above.
  const auto offlineQuery = runTask(b->get(Query(items), Source::Default));
  EXPECT_TRUE(offlineQuery.metadata().fromCache);
  EXPECT_EQ(idsOf(offlineQuery), std::vector<std::string>{"d1"});

  b->setOnline(true);
  // Once the server has answered, a missing document is a successful result with exists() false,
  // unlike the "unavailable" failure of an uncached read offline.
  const auto missing = runTask(b->get(items.document("nothing"), Source::Server));
  EXPECT_FALSE(missing.exists());
  EXPECT_FALSE(missing.metadata().fromCache);
}

TEST_F(DocumentStoreTest, LocalWritesShowAtOnceThenAsAcknowledged) {
  Recorder<DocumentSnapshot> withMetadata;
  Recorder<DocumentSnapshot> plain;
  auto r1 = a->listen(doc, ListenOptions{true}, withMetadata.onSnapshot(), withMetadata.onError());
  auto r2 = a->listen(doc, ListenOptions{false}, plain.onSnapshot(), plain.onError());
  // A missing document is delivered as a snapshot too, so index 0 is the empty state and the first
  // write appears at index 1.
  ASSERT_TRUE(withMetadata.waitFor(1));
  EXPECT_FALSE(withMetadata.snapshots[0].exists());
  EXPECT_FALSE(withMetadata.snapshots[0].metadata().fromCache);

  // The task is held and only later run to its end, so that the pending snapshot can be examined
  // before the acknowledgement is awaited.
  auto write = a->set(doc, {{"v", 1}});
  ASSERT_TRUE(withMetadata.waitFor(2));
  EXPECT_TRUE(withMetadata.snapshots[1].exists());
  EXPECT_TRUE(withMetadata.snapshots[1].metadata().hasPendingWrites);
  runTask(std::move(write));
  ASSERT_TRUE(withMetadata.waitFor(3));
  EXPECT_FALSE(withMetadata.snapshots[2].metadata().hasPendingWrites);
  EXPECT_EQ(withMetadata.snapshots[2].data(), (DocumentData{{"v", 1}}));
  EXPECT_TRUE(withMetadata.staysAt(3));

  // Without metadata changes the acknowledgement alone is not news.
  EXPECT_TRUE(plain.staysAt(2));
  // The plain listener's latest snapshot still says hasPendingWrites although the server has
  // confirmed the write. Code that needs to see the flag clear must ask for metadata changes.
  EXPECT_TRUE(plain.snapshots[1].metadata().hasPendingWrites);

  // A server timestamp reads as null until the server has set it.
  runTask(a->set(doc, {{"at", BackendValue::serverTimestamp()}}));
  // The plain listener goes from two snapshots to four: the local write with "at" as null, then
  // the acknowledged one. The second is delivered this time because the data itself changed, from
  // null to the server's time.
  ASSERT_TRUE(plain.waitFor(4));
  EXPECT_TRUE(plain.snapshots[2].get(FieldPath::fromDotted("at"))->isNull());
  EXPECT_EQ(plain.snapshots[3].get(FieldPath::fromDotted("at")), BackendValue(clock.now()));
}

TEST_F(DocumentStoreTest, QueryListenersReceiveOrderedDocumentsAndChanges) {
  runTask(a->set(items.document("x"), {{"rank", 3}, {"open", true}}));
  runTask(a->set(items.document("y"), {{"rank", 1}, {"open", true}}));
  runTask(a->set(items.document("z"), {{"rank", 2}, {"open", false}}));

  const Query open =
      Query(items).where("open", FilterOperator::Equal, true).orderBy("rank").limit(2);
  Recorder<QuerySnapshot> recorder;
  auto registration = b->listen(open, {}, recorder.onSnapshot(), recorder.onError());
  ASSERT_TRUE(recorder.waitFor(1));
  // Only x (rank 3) and y (rank 1) are open, so the order is y, x. The first snapshot reports its
  // whole content as changes, hence two.
  EXPECT_EQ(idsOf(recorder.snapshots[0]), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(recorder.snapshots[0].changes().size(), 2u);
  EXPECT_FALSE(recorder.snapshots[0].metadata().fromCache);

  // Another client's write arrives as a change.
  runTask(a->update(items.document("z"), {{FieldPath::fromDotted("open"), true}}));
  // Opening z, with rank 2, places it between y and x, and the limit of 2 pushes x out. One write
  // therefore yields two changes: z added at index 1 of the new result and x removed from index 1
  // of the old one, although x itself was not written.
  ASSERT_TRUE(recorder.waitFor(2));
  const auto& second = recorder.snapshots[1];
  EXPECT_EQ(idsOf(second), (std::vector<std::string>{"y", "z"}));
  ASSERT_EQ(second.changes().size(), 2u);
  EXPECT_EQ(second.changes()[0].type, DocumentChangeType::Added);
  EXPECT_EQ(second.changes()[0].document.id(), "z");
  EXPECT_EQ(second.changes()[0].newIndex, 1);
  EXPECT_EQ(second.changes()[1].type, DocumentChangeType::Removed);
  EXPECT_EQ(second.changes()[1].document.id(), "x");
  EXPECT_EQ(second.changes()[1].oldIndex, 1);

  // The new field affects neither the filter nor the rank, so y keeps its place and is reported as
  // Modified.
  runTask(a->update(items.document("y"), {{FieldPath::fromDotted("note"), "hi"}}));
  ASSERT_TRUE(recorder.waitFor(3));
  ASSERT_EQ(recorder.snapshots[2].changes().size(), 1u);
  EXPECT_EQ(recorder.snapshots[2].changes()[0].type, DocumentChangeType::Modified);

  // A write elsewhere in the collection that does not touch the result is no news.
  runTask(a->set(items.document("w"), {{"open", false}}));
  EXPECT_TRUE(recorder.staysAt(3));

  // Deleting y would change the result, so silence after it shows that the removed registration no
  // longer delivers.
  registration->remove();
  runTask(a->remove(items.document("y")));
  EXPECT_TRUE(recorder.staysAt(3));
}

TEST_F(DocumentStoreTest, OfflineClientsServeTheCacheAndHoldWritesUntilOnline) {
  Recorder<QuerySnapshot> local;
  Recorder<QuerySnapshot> remote;
  auto r1 = a->listen(Query(items), ListenOptions{true}, local.onSnapshot(), local.onError());
  auto r2 = b->listen(Query(items), {}, remote.onSnapshot(), remote.onError());
  ASSERT_TRUE(local.waitFor(1));
  ASSERT_TRUE(remote.waitFor(1));

  a->setOnline(false);
  // Losing the connection is news by itself to a listener with metadata changes: the result is
  // still empty, but fromCache turns true.
  ASSERT_TRUE(local.waitFor(2));
  EXPECT_TRUE(local.snapshots[1].metadata().fromCache);

  bool acknowledged = false;
  auto write = setAndMark(a, doc, counted(1), &acknowledged);
  ASSERT_TRUE(local.waitFor(3));
  EXPECT_EQ(idsOf(local.snapshots[2]), std::vector<std::string>{"d1"});
  EXPECT_TRUE(local.snapshots[2].metadata().fromCache);
  EXPECT_TRUE(local.snapshots[2].metadata().hasPendingWrites);
  // The other client sees nothing and the flag stays down, so the write is held locally and its
  // task stays open while a is offline.
  EXPECT_TRUE(remote.staysAt(1));
  EXPECT_FALSE(acknowledged);

  a->setOnline(true);
  runTask(std::move(write));
  EXPECT_TRUE(acknowledged);
  ASSERT_TRUE(remote.waitFor(2));
  EXPECT_EQ(idsOf(remote.snapshots[1]), std::vector<std::string>{"d1"});
  // The number of snapshots between reconnecting and the confirmed state is not fixed, so this
  // waits for the latest one to settle instead of for an index.
  ASSERT_TRUE(spinUntil([&] {
    const auto& last = local.snapshots.back().metadata();
    return !last.fromCache && !last.hasPendingWrites;
  }));
}

TEST_F(DocumentStoreTest, RefusedWritesAreUndoneLocally) {
  // Refuses the creation of a document without an "ok" field and lets other operations pass. The
  // short-circuit means that request.after is dereferenced only for a create.
  server->rules().add("ostrel/v2/items/{id}", [](const AccessRequest& request) {
    return request.operation != AccessOperation::Create || request.after->count("ok");
  });
  Recorder<DocumentSnapshot> recorder;
  auto registration =
      a->listen(doc, ListenOptions{true}, recorder.onSnapshot(), recorder.onError());
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_THAT(a->set(doc, {{"bad", 1}}), FailsWithCode("permission-denied"));
  // Three snapshots are expected: missing, the local write, and missing again. Checking only that
  // the last one does not exist could be satisfied by the first snapshot.
  ASSERT_TRUE(spinUntil(
      [&] { return recorder.snapshots.size() >= 3 && !recorder.snapshots.back().exists(); }));
  EXPECT_TRUE(recorder.snapshots[1].metadata().hasPendingWrites);
  EXPECT_FALSE(recorder.snapshots.back().metadata().hasPendingWrites);

  // An update needs an existing document, and a delete marker is not accepted as a value in a
  // plain set.
  EXPECT_THAT(a->update(items.document("none"), {{FieldPath::fromDotted("v"), 1}}),
              FailsWithCode("not-found"));
  EXPECT_THAT(a->set(doc, {{"x", BackendValue::deleteField()}}), FailsWithCode("invalid-argument"));
}

TEST_F(DocumentStoreTest, DeepDocumentsFailBeforeAnythingIsSent) {
  // The extreme nesting has to come back as an ordinary coded failure, and the server read through
  // b confirms that nothing was stored.
  EXPECT_THAT(a->set(doc, test::nestedDocument(100'000)), FailsWithCode("invalid-argument"));
  EXPECT_FALSE(runTask(b->get(doc, Source::Server)).exists());
}

TEST_F(DocumentStoreTest, BatchesCommitTogether) {
  WriteBatch batch;
  // Writes in a batch apply in order: the update of "one" succeeds only because the set before it
  // creates the document, and the result merges to v 1 and w 1.
  batch.set(items.document("one"), {{"v", 1}})
      .set(items.document("two"), {{"v", 2}})
      .update(items.document("one"), {{FieldPath::fromDotted("w"), 1}});
  runTask(a->commit(batch));
  const auto all = runTask(b->get(Query(items), Source::Server));
  EXPECT_EQ(idsOf(all), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(all.documents()[0].data(), (DocumentData{{"v", 1}, {"w", 1}}));

  // Removing "one" would succeed alone. The failing update takes the whole batch down with it, so
  // "one" must still exist afterwards.
  WriteBatch failing;
  failing.remove(items.document("one"))
      .update(items.document("missing"), {{FieldPath::fromDotted("v"), 1}});
  EXPECT_THAT(a->commit(failing), FailsWithCode("not-found"));
  EXPECT_TRUE(runTask(b->get(items.document("one"), Source::Server)).exists());
}

TEST_F(DocumentStoreTest, TransactionsRetryWhenAnotherWriterMovesTheirDocument) {
  runTask(a->set(doc, {{"count", 1}}));
  int attempts = 0;
  // The first attempt reads 1, then b stores 10 before the commit, so the body runs again, reads
  // 10 and writes 11. A body must tolerate being rerun: captured state such as attempts carries
  // over between runs, while the transaction's own writes from the failed attempt are discarded.
  runTask(a->runTransaction([&](std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
    ++attempts;
    const auto snapshot = co_await transaction->get(doc);
    const auto count = snapshot.get(FieldPath::fromDotted("count"))->asInteger();
    if (attempts == 1) co_await b->set(doc, counted(10));  // moves it under our feet
    FieldUpdates updates;
    updates.emplace_back(FieldPath::fromDotted("count"), count + 1);
    transaction->update(doc, std::move(updates));
  }));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(runTask(b->get(doc, Source::Server)).get(FieldPath::fromDotted("count")),
            BackendValue(11));

  // A body that fails writes nothing; reads must come first; a lasting conflict gives up.
  EXPECT_THAT(
      [&] {
        // Reading after a write breaks the order a transaction requires, and the failure reaches
        // the caller of runTransaction.
        runTask(
            a->runTransaction([&](std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
              transaction->set(doc, counted(0));
              co_await transaction->get(doc);
            }));
      },
      ThrowsCode("invalid-argument"));
  attempts = 0;
  int bump = 100;
  EXPECT_THAT(
      [&] {
        // Here b moves the document on every attempt, raising bump from 100 to 105 over five
        // attempts. The transaction then gives up with "aborted", and the server keeps b's last
        // value, 105, not the 0 that the body tried to write.
        runTask(
            a->runTransaction([&](std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
              ++attempts;
              co_await transaction->get(doc);
              ++bump;
              co_await b->set(doc, counted(bump));
              transaction->set(doc, counted(0));
            }));
      },
      ThrowsCode("aborted"));
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(runTask(b->get(doc, Source::Server)).get(FieldPath::fromDotted("count")),
            BackendValue(bump));

  // Even a body that reads and writes nothing fails offline; unlike plain writes, a transaction is
  // not queued until the connection returns.
  a->setOnline(false);
  EXPECT_THAT(
      [&] {
        runTask(a->runTransaction(
            [](std::shared_ptr<Transaction>) -> QCoro::Task<void> { co_return; }));
      },
      ThrowsCode("unavailable"));
}

TEST_F(DocumentStoreTest, ListenersOnAccountsNeedTheSignedInUser) {
  const DocumentReference device("ostrel/v2/accounts/u1/devices/h1");
  auto owner = connect(std::string("u1"));
  runTask(owner->set(device, {{"name", "mac"}}));

  Recorder<DocumentSnapshot> stranger;
  auto registration = b->listen(device, {}, stranger.onSnapshot(), stranger.onError());
  // The refusal comes through the error callback, once, and no snapshot is delivered before or
  // with it.
  ASSERT_TRUE(spinUntil([&] { return !stranger.errors.empty(); }));
  EXPECT_EQ(stranger.errors, std::vector<std::string>{"permission-denied"});
  EXPECT_TRUE(stranger.snapshots.empty());

  Recorder<DocumentSnapshot> mine;
  auto own = owner->listen(device, {}, mine.onSnapshot(), mine.onError());
  ASSERT_TRUE(mine.waitFor(1));
  EXPECT_EQ(mine.snapshots[0].get(FieldPath::fromDotted("name")), BackendValue("mac"));
}

// After a user switch the next user neither sees the previous user's cached documents nor sends
// the writes the previous user queued offline.
TEST_F(DocumentStoreTest, AUserSwitchDropsThePreviousUsersCacheAndQueue) {
  // One document lies under the user's account and the other in the shared collection, so the
  // checks below cover both kinds of path.
  const DocumentReference device("ostrel/v2/accounts/u1/devices/h1");
  auto store = connect(std::string("u1"));
  runTask(store->set(device, {{"name", "mac"}}));
  runTask(store->set(doc, {{"v", 1}}));
  EXPECT_TRUE(runTask(store->get(device, Source::Default)).exists());

  store->setOnline(false);
  std::optional<std::string> outcome;
  // The lambda is a coroutine without captures because its closure is a temporary that dies with
  // this statement. Its arguments live in the coroutine frame instead, except outcome, which is
  // held by reference and must outlive the task.
  auto queued = [](QCoro::Task<void> write, std::optional<std::string>& out) -> QCoro::Task<void> {
    try {
      co_await std::move(write);
      out = "sent";
    } catch (const BackendError& error) {
      out = error.code();
    }
  }(store->set(doc, {{"v", 2}}), outcome);
  EXPECT_EQ(runTask(store->get(doc, Source::Cache)).data(), (DocumentData{{"v", 2}}));

  test::signIn(*store, *auth, std::string("u2"));
  // The queued write must end with an error at the switch; otherwise its caller would wait for a
  // connection that can no longer send it.
  ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, "unauthenticated");
  // Both go, including doc, which any client here can read: the cache is dropped as a whole, not
  // filtered by what the next user may see.
  for (const DocumentReference& cached : {device, doc}) {
    SCOPED_TRACE(cached.path());
    EXPECT_THAT(store->get(cached, Source::Cache), FailsWithCode("unavailable"));
  }
  // Still offline, a query over the emptied cache succeeds with no documents, whereas a single
  // read fails.
  EXPECT_TRUE(runTask(store->get(Query(items), Source::Default)).empty());

  store->setOnline(true);
  // The condition never holds, so this spins for the full 20 ms and gives a wrongly kept write
  // time to reach the server. The value staying at 1 instead of 2 shows that it was not sent.
  spinUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(runTask(b->get(doc, Source::Server)).data(), (DocumentData{{"v", 1}}));
}

TEST_F(DocumentStoreTest, ListenersOfOneQueryShareOneWatchAndStopWhenRemoved) {
  std::vector<std::unique_ptr<ListenerRegistration>> registrations;
  int delivered = 0;
  for (int i = 0; i < 20; ++i) {
    registrations.push_back(
        b->listen(doc, {}, [&delivered](const DocumentSnapshot&) { ++delivered; }, {}));
  }
  // Each write reaches every remaining listener once: 20 first snapshots, 20 more for the first
  // write, then 10 for the second after half have gone, which makes 50.
  ASSERT_TRUE(spinUntil([&] { return delivered == 20; }));
  runTask(a->set(doc, {{"v", 1}}));
  ASSERT_TRUE(spinUntil([&] { return delivered == 40; }));
  // Destroying a registration ends its listener, with no call to remove(); shrinking the vector
  // drops the last ten.
  registrations.resize(10);
  runTask(a->set(doc, {{"v", 2}}));
  ASSERT_TRUE(spinUntil([&] { return delivered == 50; }));
  registrations.clear();
  runTask(a->set(doc, {{"v", 3}}));
  spinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(delivered, 50);
}

TEST_F(DocumentStoreTest, ListenersComeAsStreamsToo) {
  std::vector<std::vector<std::string>> seen;
  StreamSubscription subscription =
      b->snapshots(Query(items).orderBy("v")).listen([&seen](const QuerySnapshot& snapshot) {
        seen.push_back(idsOf(snapshot));
      });
  // The stream starts with the current result even when it is empty, so the write below arrives as
  // the second element.
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
  EXPECT_TRUE(seen[0].empty());
  runTask(a->set(doc, {{"v", 1}}));
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], std::vector<std::string>{"d1"});
  subscription.cancel();
  runTask(a->set(items.document("d2"), {{"v", 2}}));
  spinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(seen.size(), 2u);

  std::string failure;
  bool done = false;
  StreamSubscription denied = b->snapshots(DocumentReference("ostrel/v2/accounts/u9/devices/h1"))
                                  .listen([](const DocumentSnapshot&) {},
                                          [&failure](std::exception_ptr error) {
                                            // The error arrives as an exception_ptr, so it has to
                                            // be rethrown to read its code. Waiting for done below
                                            // works because a failing stream also finishes, with
                                            // the error handler having run by then.
                                            try {
                                              std::rethrow_exception(error);
                                            } catch (const BackendError& e) {
                                              failure = e.code();
                                            }
                                          },
                                          [&done] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(failure, "permission-denied");
}

TEST_F(DocumentStoreTest, NewDocumentsGetGeneratedIds) {
  // Needs no store instance, so ids can be made without a connection; the parent stays the given
  // collection and only the id is generated.
  const DocumentReference first = DocumentStore::newDocument(items);
  const DocumentReference second = DocumentStore::newDocument(items);
  EXPECT_EQ(first.parent().path(), items.path());
  EXPECT_EQ(first.id().size(), 20u);
  EXPECT_NE(first, second);
}

// Whatever is in flight when the store goes ends quietly with "cancelled", and nothing touches
// the store after it is gone.
TEST_F(DocumentStoreTest, DroppingTheStoreEndsWhatIsInFlightQuietly) {
  struct Case {
    const char* what;
    // The store is passed by reference so that the operation does not own it. The read cases are
    // wrapped in coroutines to discard the result, and they must not touch store after resuming,
    // since it is gone by then.
    std::function<QCoro::Task<void>(EmbeddedDocumentStore&, DocumentReference)> start;
  };
  const Case cases[] = {
      {"a set", [](EmbeddedDocumentStore& store,
                   DocumentReference target) { return store.set(target, counted(1)); }},
      {"a read",
       [](EmbeddedDocumentStore& store, DocumentReference target) -> QCoro::Task<void> {
         co_await store.get(target, Source::Default);
       }},
      {"a query",
       [](EmbeddedDocumentStore& store, DocumentReference target) -> QCoro::Task<void> {
         co_await store.get(Query(target.parent()), Source::Default);
       }},
      {"a transaction",
       [](EmbeddedDocumentStore& store, DocumentReference target) {
         // The target is captured by copy because the enclosing lambda returns at once and its
         // parameter does not survive until the body resumes.
         TransactionBody body =
             [target](std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
           co_await transaction->get(target);
           transaction->set(target, counted(2));
         };
         return store.runTransaction(std::move(body));
       }},
  };
  for (const Case& current : cases) {
    SCOPED_TRACE(current.what);
    auto store = connect();
    std::optional<std::string> outcome;
    auto watching = [](QCoro::Task<void> work,
                       std::optional<std::string>& out) -> QCoro::Task<void> {
      try {
        co_await std::move(work);
        out = "finished";
      } catch (const BackendError& error) {
        out = error.code();
      }
    };
    // QCoro tasks begin running when called, so the operation is already under way when the store
    // is dropped on the next line.
    auto running = watching(current.start(*store, doc), outcome);
    store.reset();
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    // Stops the test if the operation is still hanging after the wait, since dereferencing an
    // empty optional would be undefined.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "cancelled");
  }
}

}  // namespace
}  // namespace trevix
