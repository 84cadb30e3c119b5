// The backend's rules as its clients meet them: cross-account and cross-organization reads and
// writes refused through every client path.

#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/document_store.h"
#include "backend/api/object_storage.h"
#include "backend/api/query_snapshot.h"
#include "backend/api/realtime_database.h"
#include "backend/api/transaction.h"
#include "backend/api/upload_task.h"
#include "backend/api/write_batch.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/loopback_http.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace trevix {
namespace access_rules_test {

using test::FailsWithCode;
using test::runTask;
using test::spinUntil;
using Map = BackendValue::Map;

const std::string kO1 = "ostrel/v2/organizations/o1";
const std::string kO2 = "ostrel/v2/organizations/o2";

QCoro::Task<StorageMetadata> completion(std::shared_ptr<UploadTask> task) {
  co_return co_await task->completion();
}

DocumentWrite setWrite(const std::string& path, DocumentData data) {
  return DocumentWrite{
      DocumentWrite::Kind::Set, DocumentReference(path), SetMode::Overwrite, std::move(data), {}};
}

// alice is an active member of o1, bob of o2; each organization has a project with a ticket.
class AccessRulesTest : public ::testing::Test {
 protected:
  AccessRulesTest() {
    server->documents()->commitTrusted(
        {setWrite(kO1 + "/members/alice", {{"accountId", "alice"}, {"status", "active"}}),
         setWrite(kO2 + "/members/bob", {{"accountId", "bob"}, {"status", "active"}}),
         setWrite(kO1 + "/projects/p1/tickets/t1", {{"title", "secret"}}),
         setWrite(kO1 + "/projects/p1/members/alice",
                  {{"accountId", "alice"}, {"status", "active"}}),
         setWrite(kO2 + "/projects/p2/tickets/t2", {{"title", "bob's"}}),
         setWrite("ostrel/v2/accounts/alice", {{"name", "Alice"}})},
        {});
  }

  std::shared_ptr<Backend> signedIn(const std::string& uid) {
    auto backend = connectEmbeddedBackend(server, clock);
    runTask(
        backend->authentication().signInWithCustomToken(server->auth()->createCustomToken(uid)));
    return backend;
  }

  void revoke(const std::string& membership) {
    server->documents()->commitTrusted({setWrite(membership, {{"status", "removed"}})}, {});
  }

  ManualClock clock;
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::shared_ptr<BackendSocketServer> downloads =
      serveEmbeddedDownloads(server, std::nullopt, clock);
  std::shared_ptr<Backend> alice = signedIn("alice");
  std::shared_ptr<Backend> bob = signedIn("bob");
  std::shared_ptr<Backend> nobody = connectEmbeddedBackend(server, clock);
};

TEST_F(AccessRulesTest, EveryDocumentPathRefusesForeignAccountsAndOrganizations) {
  const DocumentReference ticket(kO1 + "/projects/p1/tickets/t1");
  const DocumentReference aliceAccount("ostrel/v2/accounts/alice");
  const Query tickets = Query(CollectionReference(kO1 + "/projects/p1/tickets"));
  struct Case {
    const char* what;
    std::function<QCoro::Task<void>()> attempt;
  };
  auto& documents = bob->documents();
  const auto discard = [](auto task) -> QCoro::Task<void> { co_await std::move(task); };
  const Case cases[] = {
      {"get", [&] { return discard(documents.get(ticket, Source::Server)); }},
      {"query", [&] { return discard(documents.get(tickets, Source::Server)); }},
      // Decided from the constraints: a query that matches nothing is refused all the same.
      {"query matching nothing",
       [&] {
         return discard(documents.get(tickets.where("title", FilterOperator::Equal, "no such"),
                                      Source::Server));
       }},
      {"set",
       [&] {
         return documents.set(ticket, {{"title", "mine"}});
       }},
      {"batch",
       [&] {
         WriteBatch batch;
         batch.set(DocumentReference("ostrel/v2/accounts/bob/notes/n1"), {{"v", 1}});
         batch.set(aliceAccount, {{"name", "Bob"}});
         return documents.commit(std::move(batch));
       }},
      {"transaction read",
       [&] {
         return documents.runTransaction(
             [aliceAccount](std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
               co_await transaction->get(aliceAccount);
             });
       }},
      {"membership in another organization",
       [&] {
         return documents.set(DocumentReference(kO1 + "/members/bob"),
                              {{"accountId", "bob"}, {"status", "active"}});
       }},
      {"memberships of another account",
       [&] {
         return discard(documents.get(
             Query::collectionGroup("members").where("accountId", FilterOperator::Equal, "alice"),
             Source::Server));
       }},
      {"every membership",
       [&] { return discard(documents.get(Query::collectionGroup("members"), Source::Server)); }},
      {"server-owned path",
       [&] {
         return documents.set(DocumentReference("ostrel/v2/accounts/bob/usagePeriods/week_1"),
                              {{"v", 1}});
       }},
      {"path without a rule",
       [&] {
         return documents.set(DocumentReference("ostrel/v2/anything/x"), {{"v", 1}});
       }},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(c.attempt(), FailsWithCode<BackendError>("permission-denied")) << c.what;
  }
  // Nothing of the refused batch was written, and what bob reached stayed as it was.
  EXPECT_FALSE(server->documents()->readTrusted("ostrel/v2/accounts/bob/notes/n1").data);
  EXPECT_EQ(server->documents()->readTrusted("ostrel/v2/accounts/alice").data->at("name"),
            BackendValue("Alice"));
  EXPECT_THAT(
      nobody->documents().set(DocumentReference(kO1 + "/members/eve"), {{"status", "active"}}),
      FailsWithCode<BackendError>("permission-denied"));

  // What members and owners may do still works.
  EXPECT_EQ(runTask(alice->documents().get(tickets, Source::Server)).size(), 1u);
  EXPECT_EQ(runTask(bob->documents().get(Query::collectionGroup("members").where(
                                             "accountId", FilterOperator::Equal, "bob"),
                                         Source::Server))
                .size(),
            1u);
  runTask(alice->documents().set(DocumentReference(kO1 + "/projects/p1/ticketDrafts/d1"),
                                 {{"title", "draft"}}));
  EXPECT_THAT(alice->documents().set(ticket, {{"title", "edited"}}),
              FailsWithCode<BackendError>("permission-denied"));
}

// Members read their organization's whole tree (the Main Chat tools read any document there),
// except what proves or opens a session, and other accounts' memberships.
TEST_F(AccessRulesTest, MembersReadTheOrganizationButNeitherSecretsNorOthersMemberships) {
  server->documents()->commitTrusted(
      {setWrite(kO1 + "/members/carol", {{"accountId", "carol"}, {"status", "active"}}),
       setWrite(kO1 + "/projects/p1/members/carol", {{"accountId", "carol"}, {"status", "active"}}),
       setWrite(kO1 + "/projects/p1/members/alice", {{"accountId", "alice"}, {"status", "active"}}),
       setWrite(kO1 + "/projects/p1/members/bob", {{"accountId", "bob"}, {"status", "active"}}),
       setWrite(kO1 + "/hosts/h1/hostProofs/proof", {{"digest", "x"}}),
       setWrite(kO1 + "/runs/r1/leaseTokens/lease", {{"token", "x"}}),
       setWrite(kO1 + "/tokens/github", {{"token", "x"}})},
      {});
  struct Case {
    std::string path;
    std::string code;
  };
  const Case cases[] = {
      {kO1 + "/projects/p1/tickets/t1", "no error"},
      {kO1 + "/members/alice", "no error"},
      {kO1 + "/projects/p1/members/alice", "no error"},
      {kO1 + "/members/carol", "permission-denied"},
      {kO1 + "/projects/p1/members/carol", "permission-denied"},
      {kO1 + "/hosts/h1/hostProofs/proof", "permission-denied"},
      {kO1 + "/runs/r1/leaseTokens/lease", "permission-denied"},
      {kO1 + "/tokens/github", "permission-denied"},
  };
  const auto read = [](std::shared_ptr<Backend> backend,
                       DocumentReference document) -> QCoro::Task<void> {
    co_await backend->documents().get(document, Source::Server);
  };
  for (const Case& c : cases) {
    if (c.code == "no error") {
      EXPECT_NO_THROW(runTask(read(alice, DocumentReference(c.path)))) << c.path;
    } else {
      EXPECT_THAT(read(alice, DocumentReference(c.path)), FailsWithCode<BackendError>(c.code))
          << c.path;
    }
  }
  const auto list = [](std::shared_ptr<Backend> backend, Query query) -> QCoro::Task<void> {
    co_await backend->documents().get(query, Source::Server);
  };
  // A member of one project only reads its own membership there, and nothing else.
  EXPECT_NO_THROW(runTask(read(bob, DocumentReference(kO1 + "/projects/p1/members/bob"))));
  EXPECT_THAT(read(bob, DocumentReference(kO1 + "/projects/p1/tickets/t1")),
              FailsWithCode<BackendError>("permission-denied"));
  EXPECT_THAT(list(alice, Query(CollectionReference(kO1 + "/members"))),
              FailsWithCode<BackendError>("permission-denied"));
  EXPECT_THAT(list(alice, Query(CollectionReference(kO1 + "/tokens"))),
              FailsWithCode<BackendError>("permission-denied"));
  EXPECT_NO_THROW(runTask(list(alice, Query(CollectionReference(kO1 + "/projects/p1/tickets")))));
}

TEST_F(AccessRulesTest, QueriesOverTheListBoundsAreRefused) {
  BackendValue::List values;
  for (int i = 0; i <= 30; ++i) values.push_back(BackendValue("t" + std::to_string(i)));
  const Query tickets = Query(CollectionReference(kO1 + "/projects/p1/tickets"));
  EXPECT_THAT(alice->documents().get(
                  tickets.where("title", FilterOperator::In, BackendValue(values)), Source::Server),
              FailsWithCode<BackendError>("invalid-argument"));
  values.pop_back();
  EXPECT_EQ(
      runTask(alice->documents().get(
                  tickets.where("title", FilterOperator::In, BackendValue(values)), Source::Server))
          .size(),
      0u);
}

TEST_F(AccessRulesTest, ListenersEndWhenTheirReaderLosesAccess) {
  std::vector<std::size_t> sizes;
  std::optional<std::string> ended;
  auto listener = alice->documents().listen(
      Query(CollectionReference(kO1 + "/projects/p1/tickets")), {},
      [&](const QuerySnapshot& snapshot) { sizes.push_back(snapshot.size()); },
      [&](const BackendError& error) { ended = error.code(); });
  ASSERT_TRUE(spinUntil([&] { return sizes.size() == 1; }));

  revoke(kO1 + "/members/alice");
  server->documents()->commitTrusted(
      {setWrite(kO1 + "/projects/p1/tickets/t3", {{"title", "after"}})}, {});
  ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "permission-denied");
  EXPECT_EQ(sizes.size(), 1u);  // the new ticket was never sent
}

TEST_F(AccessRulesTest, RealtimePathsRefuseForeignAccountsAndMultiPathUpdates) {
  auto& realtime = bob->realtime();
  EXPECT_THAT(realtime.update(RealtimeReference("ostrel/v2/host_presence"),
                              {{"bob/h1", BackendValue(true)}, {"alice/h1", BackendValue(true)}}),
              FailsWithCode<BackendError>("permission-denied"));
  EXPECT_TRUE(server->realtime()
                  ->get(RealtimeReference("ostrel/v2/host_presence/bob"), RealtimeCaller::backend())
                  .stored.isNull());
  EXPECT_THAT(realtime.get(RealtimeReference("ostrel/v2/conversation_feed/o1/p1")),
              FailsWithCode<BackendError>("permission-denied"));
  EXPECT_THAT(
      realtime.set(RealtimeReference("ostrel/v2/conversation_runtime/o2/p2/c/turns/conversation"),
                   BackendValue(1)),
      FailsWithCode<BackendError>(
          "permission-denied"));  // a member, but not holding the turn's lease
  EXPECT_THAT(nobody->realtime().set(RealtimeReference("anything/x"), BackendValue(1)),
              FailsWithCode<BackendError>("permission-denied"));

  // An ingress entry is written once, its whole subtree with it.
  const RealtimeReference entry("ostrel/v2/conversation_ingress/alice/m1");
  const Map written{{"organizationId", "o1"},
                    {"projectId", "p1"},
                    {"conversationId", "project"},
                    {"messageId", "m1"},
                    {"accountId", "alice"},
                    {"body", "hi"},
                    {"createdAtIso8601", "2026-01-02T03:04:05.678Z"},
                    {"createdAtMillis", std::int64_t{1'767'323'045'678}}};
  // Only whole, well-formed entries of the account's own organizations come in.
  Map foreign = written;
  foreign["organizationId"] = "o2";
  EXPECT_THAT(alice->realtime().set(entry, foreign),
              FailsWithCode<BackendError>("permission-denied"));
  Map malformed = written;
  malformed["body"] = std::string(12'001, 'x');
  EXPECT_THAT(alice->realtime().set(entry, malformed),
              FailsWithCode<BackendError>("permission-denied"));
  runTask(alice->realtime().set(entry, written));
  EXPECT_THAT(alice->realtime().set(entry.child("extra"), BackendValue(1)),
              FailsWithCode<BackendError>("permission-denied"));
  EXPECT_THAT(alice->realtime().update(entry.parent().value(), {{"m1/extra", BackendValue(1)}}),
              FailsWithCode<BackendError>("permission-denied"));
  EXPECT_EQ(server->realtime()->get(entry, RealtimeCaller::backend()).stored,
            BackendValue(written));
}

TEST_F(AccessRulesTest, RealtimeListenersEndWhenTheirReaderLosesAccess) {
  server->realtime()->set(RealtimeReference("ostrel/v2/conversation_feed/o1/p1/c/entries/e1"),
                          BackendValue(1), RealtimeCaller::backend());
  std::optional<std::string> ended;
  int values = 0;
  auto listener = alice->realtime().listenValue(
      RealtimeReference("ostrel/v2/conversation_feed/o1/p1/c/entries"),
      [&](const RealtimeSnapshot&) { ++values; },
      [&](const BackendError& error) { ended = error.code(); });
  ASSERT_TRUE(spinUntil([&] { return values == 1; }));
  revoke(kO1 + "/members/alice");
  server->realtime()->set(RealtimeReference("ostrel/v2/conversation_feed/o1/p1/c/entries/e2"),
                          BackendValue(2), RealtimeCaller::backend());
  ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "permission-denied");
  EXPECT_EQ(values, 1);
}

TEST_F(AccessRulesTest, ObjectsFollowOwnersAndMembershipWithABoundedSize) {
  const std::string own = "ostrel/v2/accounts/alice/avatar.png";
  const std::string attachment = kO1 + "/projects/p1/attachments/a1-photo.png";
  const UploadMetadata png{"image/png", {}};
  const UploadMetadata byAlice{
      "image/png",
      {{"organizationId", "o1"}, {"projectId", "p1"}, {"uploadedByAccountId", "alice"}}};
  runTask(completion(alice->storage().putData(own, "bytes", png)));
  runTask(completion(alice->storage().putData(attachment, "bytes", byAlice)));
  EXPECT_EQ(
      test::httpBody(test::loopbackHttpGet(runTask(alice->storage().downloadUrl(attachment)))),
      "bytes");

  EXPECT_THAT(bob->storage().downloadUrl(own), FailsWithCode<BackendError>("unauthorized"));
  EXPECT_THAT(completion(bob->storage().putData(own, "mine", png)),
              FailsWithCode<BackendError>("unauthorized"));
  EXPECT_THAT(bob->storage().downloadUrl(attachment), FailsWithCode<BackendError>("unauthorized"));
  // Attachments are written once: not even a member replaces one.
  EXPECT_THAT(completion(alice->storage().putData(attachment, "other", byAlice)),
              FailsWithCode<BackendError>("unauthorized"));

  server->storage()->setMaximumObjectSize(8);
  EXPECT_THAT(completion(alice->storage().putData("ostrel/v2/accounts/alice/big.bin",
                                                  std::string(9, 'x'), png)),
              FailsWithCode<BackendError>("unauthorized"));
  EXPECT_EQ(server->storage()->openUploadCount(), 0u);
}

TEST_F(AccessRulesTest, AttachmentsNameTheirUploaderAndOnlyTheUploaderRemovesOne) {
  const std::string attachment = kO1 + "/projects/p1/attachments/a2-photo.png";
  const auto metadata = [](std::string organization, std::string project, std::string uploader) {
    return UploadMetadata{"image/png",
                          {{"organizationId", std::move(organization)},
                           {"projectId", std::move(project)},
                           {"uploadedByAccountId", std::move(uploader)}}};
  };
  for (const UploadMetadata& refused :
       {metadata("o1", "p1", "bob"), metadata("o2", "p1", "alice"), metadata("o1", "p2", "alice"),
        UploadMetadata{"image/png", {}}}) {
    EXPECT_THAT(completion(alice->storage().putData(attachment, "bytes", refused)),
                FailsWithCode<BackendError>("unauthorized"));
  }
  // A member of the organization outside the project neither adds nor reads its attachments.
  server->documents()->commitTrusted(
      {setWrite(kO1 + "/members/carol", {{"accountId", "carol"}, {"status", "active"}})}, {});
  const std::shared_ptr<Backend> carol = signedIn("carol");
  EXPECT_THAT(
      completion(carol->storage().putData(attachment, "bytes", metadata("o1", "p1", "carol"))),
      FailsWithCode<BackendError>("unauthorized"));

  runTask(completion(alice->storage().putData(attachment, "bytes", metadata("o1", "p1", "alice"))));
  EXPECT_THAT(carol->storage().downloadUrl(attachment),
              FailsWithCode<BackendError>("unauthorized"));
  EXPECT_THAT(carol->storage().deleteObject(attachment),
              FailsWithCode<BackendError>("unauthorized"));
  runTask(alice->storage().deleteObject(attachment));
  EXPECT_THAT(alice->storage().downloadUrl(attachment),
              FailsWithCode<BackendError>("object-not-found"));
  EXPECT_THAT(alice->storage().deleteObject(attachment),
              FailsWithCode<BackendError>("object-not-found"));
}

}  // namespace access_rules_test
}  // namespace trevix
