/*
 * Runs the embedded backend's server and its clients inside one process and checks what passes
 * between them. A test opens a server, connects one or more clients to it, and lets `runTask` or
 * `spinUntil` wait for the asynchronous results, so an expectation is read only after the answer
 * or the snapshot has arrived. The first tests cover shared writes and per-user access; the later
 * ones work on a temporary data folder and reopen it to see what was kept. A folder takes one
 * server at a time, so those tests let go of one server before they open the next on the same
 * folder.
 */
#include "backend/embedded/in_process/embedded_backend.h"

#include "backend/api/app_check.h"
#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/api/object_storage.h"
#include "backend/api/realtime_database.h"
#include "backend/api/upload_task.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "backend/embedded/open_test_rules.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/loopback_http.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtCore/QUrl>
#include <QtNetwork/QTcpServer>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace trevix {
namespace backend_test {

using test::FailsWithCode;
using test::runTask;
using test::spinUntil;

// Echoes the uid that came with the request, or a null value without one, so the reply shows which
// user the server took the caller for.
QCoro::Task<Value> whoAmI(CallableRequest request) {
  co_return request.uid ? Value(*request.uid) : Value(nullptr);
}

// The task is taken by value so that the coroutine's frame shares ownership while it is suspended:
// callers pass the temporary that `putData` returns and keep no handle of their own.
QCoro::Task<StorageMetadata> completion(std::shared_ptr<UploadTask> task) {
  co_return co_await task->completion();
}

// Waits until the client has reported its first sign-in state.
void awaitStart(const Backend& backend) {
  // The callback writes to this local by reference, so it is declared before the subscription and
  // outlives it. A failed assertion returns from this helper only; the calling test carries on.
  bool started = false;
  auto subscription = backend.authentication().authStateChanges().listen(
      [&started](const std::optional<AuthUser>&) { started = true; });
  ASSERT_TRUE(spinUntil([&] { return started; }));
}

TEST(BackendTest, TwoClientsOfOneBackendSeeEachOthersWrites) {
  ManualClock clock;
  auto server = EmbeddedBackendServer::open({}, clock);
  // These clients never sign in. Without the opened rules their writes would be refused, as the
  // test of the signed-in user shows for a signed-out client.
  test::addOpenRules(server->documents()->rules());
  test::addOpenRules(server->realtime()->rules());
  auto first = connectEmbeddedBackend(server, clock);
  auto second = connectEmbeddedBackend(server, clock);

  const DocumentReference shared("ostrel/v2/items/one");
  std::vector<DocumentSnapshot> seen;
  auto listener = second->documents().listen(
      shared, {}, [&](const DocumentSnapshot& snapshot) { seen.push_back(snapshot); },
      [](const BackendError&) {});
  // The listener first reports the document as it stands, here missing. Waiting for that snapshot
  // before writing makes the second one attributable to the write; otherwise the listener might
  // start on the finished document and never report it missing.
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
  EXPECT_FALSE(seen[0].exists());

  runTask(first->documents().set(shared, {{"text", "from the first"}}));
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1].data(), (DocumentData{{"text", "from the first"}}));

  // Now the other direction, with a read instead of a listener: the second client writes and the
  // first asks the server for the result.
  runTask(second->documents().set(DocumentReference("ostrel/v2/items/two"), {{"n", 2}}));
  const auto read =
      runTask(first->documents().get(DocumentReference("ostrel/v2/items/two"), Source::Server));
  EXPECT_EQ(read.data(), (DocumentData{{"n", 2}}));
}

TEST(BackendTest, TwoClientsOfOneBackendSeeEachOthersRealtimeWrites) {
  ManualClock clock;
  auto server = EmbeddedBackendServer::open({}, clock);
  test::addOpenRules(server->documents()->rules());
  test::addOpenRules(server->realtime()->rules());
  auto first = connectEmbeddedBackend(server, clock);
  auto second = connectEmbeddedBackend(server, clock);

  // The listener sits on the parent while the writes go to its children, so this also covers how a
  // child's change shows up in the parent's value.
  const RealtimeReference feed("ostrel/v2/feeds/f1");
  std::vector<RealtimeSnapshot> seen;
  auto listener = second->realtime().listenValue(
      feed, [&](const RealtimeSnapshot& snapshot) { seen.push_back(snapshot); },
      [](const BackendError&) {});
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
  EXPECT_FALSE(seen[0].exists());

  runTask(first->realtime().set(feed.child("m1"), BackendValue("hello")));
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
  // The parent's value is a map keyed by child name: setting `m1` to "hello" turns the missing
  // feed into {"m1": "hello"}.
  EXPECT_EQ(seen[1].value(), BackendValue(BackendValue::Map{{"m1", BackendValue("hello")}}));

  runTask(second->realtime().set(feed.child("m2"), BackendValue("back")));
  const RealtimeSnapshot read = runTask(first->realtime().get(feed.child("m2")));
  EXPECT_EQ(read.value(), BackendValue("back"));
}

TEST(BackendTest, TheSignedInUserReachesTheDocumentRulesAndEveryService) {
  ManualClock clock;
  auto server = EmbeddedBackendServer::open({}, clock);
  // No open rules are added in this test, so the server's own rules decide the outcomes below.
  server->functions()->registerHandler("whoAmI", whoAmI);
  auto alice = connectEmbeddedBackend(server, clock);
  auto bob = connectEmbeddedBackend(server, clock);
  awaitStart(*alice);
  awaitStart(*bob);

  // The path carries the uid it belongs to: the same document is writable for alice and closed to
  // bob and to a signed-out client.
  const DocumentReference own("ostrel/v2/accounts/alice/settings/main");
  // Before any sign-in each service answers in its own way: documents and realtime refuse with
  // "permission-denied", storage with "unauthenticated", and the callable still runs but sees no
  // user.
  EXPECT_THAT(alice->documents().set(own, {{"v", 1}}), FailsWithCode("permission-denied"));
  EXPECT_EQ(runTask(alice->functions().call("whoAmI", nullptr)), nullptr);
  EXPECT_THAT(alice->realtime().set(RealtimeReference("ostrel/v2/surface_presence/alice/h1"),
                                    BackendValue(true)),
              FailsWithCode("permission-denied"));
  const std::string object = "ostrel/v2/accounts/alice/note.txt";
  EXPECT_THAT(completion(alice->storage().putData(object, "x", {"text/plain", {}})),
              FailsWithCode("unauthenticated"));

  // The server mints the custom tokens itself, so they carry its signature and no outside sign-in
  // service is needed.
  runTask(
      alice->authentication().signInWithCustomToken(server->auth()->createCustomToken("alice")));
  runTask(bob->authentication().signInWithCustomToken(server->auth()->createCustomToken("bob")));
  runTask(alice->documents().set(own, {{"v", 1}}));
  EXPECT_THAT(bob->documents().get(own, Source::Server), FailsWithCode("permission-denied"));
  const RealtimeReference presence("ostrel/v2/surface_presence/alice/h1");
  runTask(alice->realtime().set(presence, BackendValue(true)));
  EXPECT_THAT(bob->realtime().set(presence, BackendValue(false)),
              FailsWithCode("permission-denied"));
  EXPECT_EQ(runTask(alice->functions().call("whoAmI", nullptr)), "alice");
  EXPECT_EQ(runTask(bob->functions().call("whoAmI", nullptr)), "bob");
  EXPECT_EQ(runTask(completion(alice->storage().putData(object, "x", {"text/plain", {}}))).size, 1);
  // Storage tells two refusals apart: "unauthenticated" for a caller without a user, as above, and
  // "unauthorized" for a user who may not write this object.
  EXPECT_THAT(completion(bob->storage().putData(object, "y", {"text/plain", {}})),
              FailsWithCode("unauthorized"));

  // Signing out has to reach the services too: the same client object loses both its uid in
  // callables and its access to the document.
  runTask(alice->authentication().signOut());
  EXPECT_EQ(runTask(alice->functions().call("whoAmI", nullptr)), nullptr);
  EXPECT_THAT(alice->documents().get(own, Source::Server), FailsWithCode("permission-denied"));

  runTask(alice->appCheck().activate());
  EXPECT_EQ(runTask(alice->appCheck().token()), std::nullopt);
}

// A client of `server` signed in as `uid` that keeps its sign-in in the data folder, as the
// application's own client does (the server mints the token its sign-in callable would).
std::shared_ptr<Backend> signedInKeepingTheSession(
    const std::shared_ptr<EmbeddedBackendServer>& server, const std::filesystem::path& data,
    Clock& clock, const std::string& uid) {
  // With a session file set, a client opened later on the same folder starts out signed in, which
  // the restart tests rely on.
  EmbeddedClientOptions options;
  options.sessionFile = data / kKeptSessionFileName;
  auto backend = connectEmbeddedBackend(server, clock, std::move(options));
  awaitStart(*backend);
  runTask(backend->authentication().signInWithCustomToken(server->auth()->createCustomToken(uid)));
  return backend;
}

TEST(BackendTest, ADataFolderKeepsDataKeyAndSignInAcrossRestarts) {
  test::TempDir folder;
  const auto data = folder / "backend";
  ManualClock clock;
  const DocumentReference note("ostrel/v2/accounts/alice/notes/n1");
  {
    // Server and client live in this block only. Both must be gone before the folder is opened
    // again below, since a folder in use is refused.
    auto server = EmbeddedBackendServer::open({data, std::nullopt}, clock);
    auto backend = signedInKeepingTheSession(server, data, clock, "alice");
    runTask(backend->documents().set(note, {{"kept", true}}));
  }
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  // The mask drops the file type bits from `st_mode` and leaves the permissions: 0700 for the
  // folder and 0600 for the key file, so nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / EmbeddedBackendServer::kKeyFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto restarted = openEmbeddedBackend({data, std::nullopt}, clock);
  std::vector<std::optional<AuthUser>> states;
  auto subscription = restarted->authentication().authStateChanges().listen(
      [&](const std::optional<AuthUser>& user) { states.push_back(user); });
  ASSERT_TRUE(spinUntil([&] { return !states.empty(); }));
  // The very first reported state must already hold the user. A signed-out state followed by a
  // sign-in would fail here, since the wait ends with the first report.
  ASSERT_TRUE(states[0]);
  EXPECT_EQ(states[0]->uid, "alice");
  const auto read = runTask(restarted->documents().get(note, Source::Server));
  EXPECT_EQ(read.data(), (DocumentData{{"kept", true}}));
}

// The application's backend serves its objects over loopback HTTP, on a port kept in its data
// folder: an address stored in a document still reads the object after a restart; a taken port
// gives a new one (and new addresses) rather than no downloads.
TEST(BackendTest, TheApplicationsObjectsDownloadAtAddressesThatOutliveARestart) {
  test::TempDir folder;
  const std::filesystem::path data = folder / "backend";
  ManualClock clock;
  {
    // This block only leaves a kept sign-in behind, so that the clients opened below are alice
    // without signing in again.
    auto server = EmbeddedBackendServer::open({data, std::nullopt}, clock);
    auto backend = signedInKeepingTheSession(server, data, clock, "alice");
  }
  const std::string object = "ostrel/v2/accounts/alice/avatar.png";
  // The backend is returned together with the address because the caller must keep it alive: it is
  // what answers the download.
  const auto openAndAddress = [&] {
    auto backend = openEmbeddedBackend({data, std::nullopt}, clock);
    awaitStart(*backend);
    return std::pair(backend, runTask(backend->storage().downloadUrl(object)));
  };
  std::string address;
  {
    auto backend = openEmbeddedBackend({data, std::nullopt}, clock);
    awaitStart(*backend);
    auto upload = backend->storage().putData(object, "avatar", {"image/png", {}});
    ASSERT_TRUE(spinUntil([&] { return upload->completion().isDone(); }));
    address = runTask(backend->storage().downloadUrl(object));
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    EXPECT_EQ(test::httpBody(test::loopbackHttpGet(address)), "avatar");
  }
  {
    // The binding holds the backend until the end of the block, which then frees the port for the
    // step that follows.
    auto [backend, again] = openAndAddress();
    EXPECT_EQ(again, address);
    EXPECT_EQ(test::httpBody(test::loopbackHttpGet(address)), "avatar");
  }
  // Another program took the port meanwhile.
  QTcpServer squatter;
  // Takes the very port that the stored address names, so the next start cannot listen there.
  ASSERT_TRUE(
      squatter.listen(QHostAddress::LocalHost, QUrl(QString::fromStdString(address)).port()));
  auto [backend, moved] = openAndAddress();
  EXPECT_NE(moved, address);
  EXPECT_EQ(test::httpBody(test::loopbackHttpGet(moved)), "avatar");
  // The port file must name the new port, or the next start would go back to the old one and
  // change the addresses again.
  EXPECT_EQ(test::readFile(data / kDownloadPortFileName),
            std::to_string(QUrl(QString::fromStdString(moved)).port()));
}

// A second server on a folder in use would miss the first one's watches and uploads.
TEST(BackendTest, ADataFolderIsOpenedByOneServerAtATime) {
  test::TempDir folder;
  ManualClock clock;
  auto first = EmbeddedBackendServer::open({folder / "backend", std::nullopt}, clock);
  EXPECT_THAT(
      [&] {
        EmbeddedBackendServer::open({folder / "backend", std::nullopt}, clock);
      },
      test::ThrowsCode("failed-precondition"));
  // Another folder is free, and the folder is free again once its server is gone.
  EXPECT_NO_THROW(EmbeddedBackendServer::open({folder / "other", std::nullopt}, clock));
  // The handle is dropped first because the server holds the folder for as long as it lives.
  first.reset();
  EXPECT_NO_THROW(EmbeddedBackendServer::open({folder / "backend", std::nullopt}, clock));
}

// The data folder holds every user's data: an open folder is made owner-only, a link, a file or
// a folder of another user is refused, and the databases come out owner-only.
TEST(BackendTest, TheDataFolderAndItsDatabasesAreOwnerOnly) {
  test::TempDir folder;
  ManualClock clock;
  // Uses `lstat`, which does not follow links, so the mode is that of the entry itself.
  const auto modeOf = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  };
  // `prepare` builds the folder just before its case runs and returns the path to open; `code` is
  // the expected error, or the marker "no error" when opening must succeed.
  struct Case {
    const char* what;
    std::function<std::filesystem::path()> prepare;
    const char* code;
  };
  const Case cases[] = {
      {"an open folder",
       [&] {
         const auto data = folder / "open";
         std::filesystem::create_directory(data);
         ::chmod(data.c_str(), 0777);
         return data;
       },
       "no error"},
      {"a link to a folder",
       [&] {
         // The target is a well-formed owner-only folder, so the link itself is the only reason
         // left for the refusal.
         std::filesystem::create_directory(folder / "target");
         ::chmod((folder / "target").c_str(), 0700);
         std::filesystem::create_directory_symlink(folder / "target", folder / "link");
         return folder / "link";
       },
       "failed-precondition"},
      {"a file",
       [&] {
         test::writeFile(folder / "file", "x");
         return folder / "file";
       },
       "failed-precondition"},
      {"a folder of another user",
       [&] {
         const auto data = folder / "foreign";
         std::filesystem::create_directory(data);
         ::chmod(data.c_str(), 0700);
         // Only root can give a folder away; elsewhere the case shows a folder of this user.
         if (::geteuid() == 0 && ::chown(data.c_str(), 65534, 65534) != 0) ADD_FAILURE();
         return data;
       },
       ::geteuid() == 0 ? "failed-precondition" : "no error"},
  };
  // With this mask a file created with mode 0666 would come out as 0644, so finding 0600 below
  // shows that the server narrowed the mode itself. The mask belongs to the whole process and is
  // put back at the end.
  const mode_t previousMask = ::umask(022);
  for (const Case& current : cases) {
    SCOPED_TRACE(current.what);
    const auto data = current.prepare();
    if (current.code != std::string("no error")) {
      EXPECT_THAT(
          [&] {
            EmbeddedBackendServer::open({data, std::nullopt}, clock);
          },
          test::ThrowsCode<BackendError>(current.code));
      continue;
    }
    EXPECT_NO_THROW(EmbeddedBackendServer::open({data, std::nullopt}, clock));
    EXPECT_EQ(modeOf(data), 0700u);
    for (const char* database : {"documents.sqlite", "realtime.sqlite", "auth.sqlite"}) {
      EXPECT_EQ(modeOf(data / database), 0600u) << database;
    }
  }
  ::umask(previousMask);
}

TEST(BackendTest, AConfiguredKeyMustBeLongEnough) {
  ManualClock clock;
  EXPECT_THAT(
      [&] {
        EmbeddedBackendServer::open({std::nullopt, std::string("short")}, clock);
      },
      test::ThrowsCode<BackendError>("invalid-argument"));
  auto server = EmbeddedBackendServer::open({std::nullopt, std::string(32, 'c')}, clock);
  // A second signer built from the same 32 characters accepts the server's token, which shows that
  // the configured key is the one the server signs with.
  const AuthTokenSigner sameKey(std::string(32, 'c'));
  EXPECT_TRUE(sameKey.verify(server->auth()->createCustomToken("alice")));
}

}  // namespace backend_test
}  // namespace trevix
