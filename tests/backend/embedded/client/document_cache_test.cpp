#include "backend/embedded/client/embedded_document_store.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/client/snapshot_recorder.h"
#include "backend/embedded/in_process/in_process_document_transport.h"
#include "backend/embedded/open_test_rules.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::idsOf;
using test::Recorder;
using test::runTask;
using test::spinUntil;
using test::ThrowsCode;

// The in-process transport, counting the commits that reach the server per document path.
class CountingTransport final : public DocumentTransport {
 public:
  CountingTransport(std::shared_ptr<EmbeddedDocumentServer> server,
                    std::shared_ptr<EmbeddedAuthServer> auth)
      : m_inner(std::make_shared<InProcessDocumentTransport>(std::move(server), std::move(auth))) {}

  QCoro::Task<StoredDocument> getDocument(std::string path, SessionToken session) override {
    return m_inner->getDocument(std::move(path), std::move(session));
  }
  QCoro::Task<std::vector<StoredDocument>> runQuery(Query query, SessionToken session) override {
    return m_inner->runQuery(std::move(query), std::move(session));
  }
  QCoro::Task<std::vector<StoredDocument>> commit(std::vector<DocumentWrite> writes,
                                                  std::vector<ReadPrecondition> reads,
                                                  SessionToken session,
                                                  std::optional<std::string> commitId) override {
    for (const auto& write : writes) ++(*commits)[write.document.path()];
    return m_inner->commit(std::move(writes), std::move(reads), std::move(session),
                           std::move(commitId));
  }
  std::int64_t watch(WatchTarget target, SessionToken session,
                     std::function<void(WatchUpdate)> onUpdate,
                     std::function<void(const BackendError&)> onError) override {
    return m_inner->watch(std::move(target), std::move(session), std::move(onUpdate),
                          std::move(onError));
  }
  void unwatch(std::int64_t id) override { m_inner->unwatch(id); }

  std::shared_ptr<std::map<std::string, int>> commits =
      std::make_shared<std::map<std::string, int>>();

 private:
  std::shared_ptr<InProcessDocumentTransport> m_inner;
};

void settle() {
  spinUntil([] { return false; }, std::chrono::milliseconds(30));
}

class DocumentCacheTest : public ::testing::Test {
 protected:
  // A client as one run of the application starts it: persistence on, offline when asked, and
  // signed in before it is used.
  std::shared_ptr<EmbeddedDocumentStore> start(
      std::optional<std::string> uid, bool online = true,
      std::size_t sizeLimit = DocumentCacheOptions::kDefaultSizeLimit) {
    auto store =
        EmbeddedDocumentStore::create(transport, DocumentCacheOptions{cacheFile, sizeLimit});
    test::signIn(*store, *auth, uid);
    store->setOnline(online);
    return store;
  }

  std::optional<DocumentData> onServer(const DocumentReference& document) {
    return server->getDocument(document.path(), std::nullopt).data;
  }
  int commitsOf(const DocumentReference& document) {
    const auto it = transport->commits->find(document.path());
    return it == transport->commits->end() ? 0 : it->second;
  }

  test::TempDir folder;
  const std::filesystem::path cacheFile = folder / "data" / "document-cache.sqlite";
  ManualClock clock;
  std::shared_ptr<EmbeddedDocumentServer> server =
      test::withOpenRules(std::make_shared<EmbeddedDocumentServer>(":memory:", clock));
  std::shared_ptr<EmbeddedAuthServer> auth = test::memoryAuthServer(clock);
  std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>(server, auth);
  const CollectionReference items{"ostrel/v2/items"};
  const DocumentReference seen = items.document("seen");
  const DocumentReference added = items.document("added");
  const DocumentReference refused = items.document("refused");
  const DocumentReference last = items.document("last");
};

// The first run reads a document and makes three writes offline, one of which the server will
// refuse. The next run starts offline: its listeners show the cached document and the kept
// writes (fromCache), and once online it sends each kept write once, in order; the refused one
// fails alone. A third run has nothing left to send.
TEST_F(DocumentCacheTest, ARestartedClientShowsItsCacheAndSendsItsKeptWritesOnce) {
  server->commit(
      {DocumentWrite{DocumentWrite::Kind::Set, seen, SetMode::Overwrite, {{"v", 1}}, {}}}, {},
      std::nullopt);
  {
    auto first = start("alice");
    EXPECT_TRUE(runTask(first->get(seen, Source::Default)).exists());
    EXPECT_TRUE(first->isPersistent());
    first->setOnline(false);
    auto adding = first->set(added, {{"v", 2}});
    auto updating = first->update(refused, {{FieldPath::fromDotted("v"), 3}});
    auto finishing = first->set(last, {{"v", 4}, {"at", BackendValue::serverTimestamp()}});
    settle();
    first.reset();
    EXPECT_THAT(std::move(adding), FailsWithCode("cancelled"));
    EXPECT_THAT(std::move(updating), FailsWithCode("cancelled"));
    EXPECT_THAT(std::move(finishing), FailsWithCode("cancelled"));
  }
  EXPECT_EQ(commitsOf(added), 0);

  auto second = start("alice", false);
  Recorder<DocumentSnapshot> document;
  auto r1 = second->listen(seen, ListenOptions{}, document.onSnapshot(), document.onError());
  Recorder<QuerySnapshot> query;
  auto r2 = second->listen(Query(items), ListenOptions{}, query.onSnapshot(), query.onError());
  ASSERT_TRUE(document.waitFor(1));
  EXPECT_TRUE(document.snapshots[0].metadata().fromCache);
  EXPECT_EQ(document.snapshots[0].data(), (DocumentData{{"v", 1}}));
  ASSERT_TRUE(query.waitFor(1));
  EXPECT_TRUE(query.snapshots[0].metadata().fromCache);
  EXPECT_TRUE(query.snapshots[0].metadata().hasPendingWrites);
  EXPECT_EQ(idsOf(query.snapshots[0]), (std::vector<std::string>{"added", "last", "seen"}));
  settle();
  EXPECT_EQ(commitsOf(added), 0);

  second->setOnline(true);
  ASSERT_TRUE(spinUntil([&] { return onServer(last).has_value(); }));
  EXPECT_EQ(onServer(added), (DocumentData{{"v", 2}}));
  EXPECT_EQ(onServer(refused), std::nullopt);
  EXPECT_TRUE(onServer(last)->at("at").kind() == BackendValue::Kind::Timestamp);
  ASSERT_TRUE(spinUntil([&] {
    return !query.snapshots.back().metadata().fromCache &&
           !query.snapshots.back().metadata().hasPendingWrites;
  }));
  EXPECT_EQ(idsOf(query.snapshots.back()), (std::vector<std::string>{"added", "last", "seen"}));
  settle();
  for (const auto& write : {added, refused, last}) EXPECT_EQ(commitsOf(write), 1);
  r1.reset();
  r2.reset();
  second.reset();

  auto third = start("alice");
  EXPECT_EQ(runTask(third->get(added, Source::Cache)).data(), (DocumentData{{"v", 2}}));
  settle();
  for (const auto& write : {added, refused, last}) EXPECT_EQ(commitsOf(write), 1);
}

// Online at launch, a listener gets the cached state first and then the server's; one that asked
// for metadata changes hears of the server's confirmation even when the data stayed the same.
TEST_F(DocumentCacheTest, AListenerAtLaunchGetsTheCacheBeforeTheServer) {
  server->commit(
      {DocumentWrite{DocumentWrite::Kind::Set, seen, SetMode::Overwrite, {{"v", 1}}, {}}}, {},
      std::nullopt);
  runTask(start("alice")->get(seen, Source::Default));
  server->commit(
      {DocumentWrite{DocumentWrite::Kind::Set, added, SetMode::Overwrite, {{"v", 2}}, {}}}, {},
      std::nullopt);

  auto restarted = start("alice");
  Recorder<DocumentSnapshot> document;
  auto r1 = restarted->listen(seen, ListenOptions{true}, document.onSnapshot(), document.onError());
  Recorder<QuerySnapshot> query;
  auto r2 = restarted->listen(Query(items), ListenOptions{}, query.onSnapshot(), query.onError());
  ASSERT_TRUE(document.waitFor(2));
  EXPECT_TRUE(document.snapshots[0].metadata().fromCache);
  EXPECT_FALSE(document.snapshots[1].metadata().fromCache);
  EXPECT_EQ(document.snapshots[1].data(), (DocumentData{{"v", 1}}));
  ASSERT_TRUE(query.waitFor(2));
  EXPECT_TRUE(query.snapshots[0].metadata().fromCache);
  EXPECT_EQ(idsOf(query.snapshots[0]), std::vector<std::string>{"seen"});
  EXPECT_FALSE(query.snapshots[1].metadata().fromCache);
  EXPECT_EQ(idsOf(query.snapshots[1]), (std::vector<std::string>{"added", "seen"}));
  EXPECT_TRUE(document.staysAt(2));
  EXPECT_TRUE(query.staysAt(2));
}

// The file follows its user: another user who signs in at the next start neither sees the cache
// nor sends the queue, and a switch while running takes both away on disk too. A start that
// finds nobody signed in yet leaves the file alone until the user is known.
TEST_F(DocumentCacheTest, TheCacheAndTheQueueOnDiskStayWithTheirUser) {
  const auto keepOffline = [&](const std::string& uid, const DocumentReference& write) {
    auto store = start(uid);
    runTask(store->get(seen, Source::Default));
    store->setOnline(false);
    auto writing = store->set(write, {{"by", uid}});
    settle();
    store.reset();
    EXPECT_THAT(std::move(writing), FailsWithCode("cancelled"));
  };
  server->commit(
      {DocumentWrite{DocumentWrite::Kind::Set, seen, SetMode::Overwrite, {{"v", 1}}, {}}}, {},
      std::nullopt);

  // Nobody signed in yet: the file waits; then alice signs in and gets hers.
  keepOffline("alice", added);
  {
    auto store = start(std::nullopt, false);
    EXPECT_THAT(store->get(seen, Source::Cache), FailsWithCode("unavailable"));
    test::signIn(*store, *auth, std::string("alice"));
    EXPECT_EQ(runTask(store->get(seen, Source::Cache)).data(), (DocumentData{{"v", 1}}));
    store->setOnline(true);
    ASSERT_TRUE(spinUntil([&] { return onServer(added).has_value(); }));
  }

  // Bob at the next start: alice's cache is gone and her write never leaves.
  keepOffline("alice", last);
  {
    auto store = start("bob", false);
    EXPECT_THAT(store->get(seen, Source::Cache), FailsWithCode("unavailable"));
    store->setOnline(true);
    settle();
    EXPECT_EQ(commitsOf(last), 0);
  }
  {
    auto store = start("alice", false);
    EXPECT_THAT(store->get(seen, Source::Cache), FailsWithCode("unavailable"));
    store->setOnline(true);
    settle();
    EXPECT_EQ(commitsOf(last), 0);
  }

  // A switch while running fails the queue and empties the file.
  {
    auto store = start("alice");
    runTask(store->get(seen, Source::Default));
    store->setOnline(false);
    auto writing = store->set(last, {{"by", "alice"}});
    test::signIn(*store, *auth, std::string("bob"));
    EXPECT_THAT(std::move(writing), FailsWithCode("unauthenticated"));
  }
  auto store = start("alice", false);
  EXPECT_THAT(store->get(seen, Source::Cache), FailsWithCode("unavailable"));
  store->setOnline(true);
  settle();
  EXPECT_EQ(commitsOf(last), 0);
}

// The files are owner-only; one client holds the file at a time (a second one stays in memory);
// the switch is fixed at first use, and off never touches the file.
TEST_F(DocumentCacheTest, TheFileIsOwnerOnlyAndHeldByOneClient) {
  auto store = start("alice");
  runTask(store->get(seen, Source::Default));
  EXPECT_TRUE(store->isPersistent());
  struct stat info {};
  ASSERT_EQ(::stat(cacheFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cacheFile.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_THAT([&] { store->setPersistenceEnabled(false); }, ThrowsCode("failed-precondition"));

  auto second = start("alice");
  runTask(second->get(seen, Source::Default));
  EXPECT_FALSE(second->isPersistent());

  test::TempDir other;
  auto off = EmbeddedDocumentStore::create(transport,
                                           DocumentCacheOptions{other / "document-cache.sqlite"});
  off->setPersistenceEnabled(false);
  test::signIn(*off, *auth, std::string("alice"));
  runTask(off->get(seen, Source::Default));
  EXPECT_FALSE(off->isPersistent());
  EXPECT_FALSE(std::filesystem::exists(other / "document-cache.sqlite"));
}

// Past its bound the cache lets go of the documents received longest ago, on disk too, but keeps
// those a listener shows.
TEST_F(DocumentCacheTest, TheCacheStaysWithinItsBound) {
  const std::string filler(400, 'x');
  for (int i = 0; i < 20; ++i) {
    server->commit({DocumentWrite{DocumentWrite::Kind::Set,
                                  items.document("d" + std::to_string(i)),
                                  SetMode::Overwrite,
                                  {{"text", filler}},
                                  {}}},
                   {}, std::nullopt);
  }
  {
    auto store = start("alice", true, 4000);
    Recorder<DocumentSnapshot> held;
    auto listening =
        store->listen(items.document("d0"), ListenOptions{}, held.onSnapshot(), held.onError());
    ASSERT_TRUE(held.waitFor(1));
    for (int i = 1; i < 20; ++i) {
      runTask(store->get(items.document("d" + std::to_string(i)), Source::Default));
    }
    settle();
    EXPECT_TRUE(runTask(store->get(items.document("d0"), Source::Cache)).exists());
    EXPECT_TRUE(runTask(store->get(items.document("d19"), Source::Cache)).exists());
    EXPECT_THAT(store->get(items.document("d1"), Source::Cache), FailsWithCode("unavailable"));
  }
  auto restarted = start("alice", false, 4000);
  int kept = 0;
  for (int i = 0; i < 20; ++i) {
    try {
      runTask(restarted->get(items.document("d" + std::to_string(i)), Source::Cache));
      ++kept;
    } catch (const BackendError&) {
    }
  }
  EXPECT_GT(kept, 1);
  EXPECT_LE(kept * 400, 4000);
  EXPECT_TRUE(runTask(restarted->get(items.document("d19"), Source::Cache)).exists());
  EXPECT_THAT(restarted->get(items.document("d1"), Source::Cache), FailsWithCode("unavailable"));
}

}  // namespace
}  // namespace trevix
