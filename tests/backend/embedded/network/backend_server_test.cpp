// `trevix-backend` on a loopback port with clients in this process and in another one
// (tools/backend_client): writes and realtime changes cross between them, sessions decide who
// calls, a data folder takes one server, and objects download over HTTP.

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/document_store.h"
#include "backend/api/object_storage.h"
#include "backend/api/realtime_database.h"
#include "backend/api/realtime_snapshot.h"
#include "backend/api/upload_task.h"
#include "backend/embedded/network/backend_socket_client.h"
#include "backend/embedded/network/backend_socket_server.h"
#include "backend/embedded/network/remote_backend.h"
#include "backend/embedded/network/socket_transports.h"
#include "backend/embedded/server/auth_token_signer.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/loopback_http.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include "backend_program.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <QtCore/QProcess>
#include <QtCore/QUrl>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::customToken;
using test::prepareDataFolder;
using test::Program;
using test::runTask;
using test::spinUntil;

// These paths all lie under alice's uid, so the server's rules admit her sessions to them.
const DocumentReference kNote("ostrel/v2/accounts/alice/notes/n1");
const DocumentReference kReply("ostrel/v2/accounts/alice/notes/n2");
const RealtimeReference kPresence("ostrel/v2/surface_presence/alice/h1");
const RealtimeReference kOtherPresence("ostrel/v2/surface_presence/alice/h2");

// A self-signed certificate for 127.0.0.1 and its private key, written as PEM files: made for
// the test, so no key is kept in the tree.
void writeLoopbackCertificate(const std::filesystem::path& certificateFile,
                              const std::filesystem::path& keyFile) {
  // Builds the certificate in memory, signs it and writes both files. The assertions in here end
  // only this function, so the caller has to check for a fatal failure itself.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  ASSERT_TRUE(key && certificate);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Both times are offsets in seconds from now: valid since a minute ago, so a small difference in
  // time does not make it "not yet valid", and for one more hour.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  // This pointer refers to the name inside the certificate. Adding an entry changes the
  // certificate directly, and the name must not be freed separately.
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. OpenSSL copies
  // the name here.
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  // The extension is built from a plain string, with no configuration database behind it; the
  // certificate serves as both issuer and subject in the context.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  // Clients that connect to an IP address look for it among the certificate's alternative names,
  // so the common name alone would not be enough.
  X509_EXTENSION* alternativeName =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  // The certificate takes its own copy of the extension, which is why ours is freed right after.
  X509_add_ext(certificate, alternativeName, -1);
  X509_EXTENSION_free(alternativeName);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. The call returns the signature's size, or 0 when it fails.
  ASSERT_GT(X509_sign(certificate, key, EVP_sha256()), 0);
  // Freeing the BIO flushes and closes the file, so each file is complete once the helper returns.
  const auto pem = [](const std::filesystem::path& path, auto write) {
    BIO* out = BIO_new_file(path.c_str(), "w");
    write(out);
    BIO_free(out);
  };
  pem(certificateFile, [&](BIO* out) { PEM_write_bio_X509(out, certificate); });
  // Without a cipher and a passphrase the key is written unencrypted, so the server can load it
  // without asking.
  pem(keyFile,
      [&](BIO* out) { PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(certificate);
  EVP_PKEY_free(key);
}

// Starts a real server process on a fresh data folder for each test and knows the key it signs
// with. That shared key lets the tests mint custom tokens for whichever user they need. Clients
// come in two kinds, in this process or as a separate program, and both connect to the address
// that the server printed.
class BackendServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key file must exist before the server starts, so that the process and the test's signer
    // use the same key.
    signer.emplace(prepareDataFolder(data));
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real port is
    // then known only from the line that the server prints.
    server = std::make_unique<Program>(
        TREVIX_BACKEND_PROGRAM,
        QStringList{QStringLiteral("--data"), QString::fromStdString(data.string()),
                    QStringLiteral("--port"), QStringLiteral("0")});
    const auto line = server->nextLine();
    ASSERT_TRUE(line) << server->errors();
    const std::string marker = " at ";
    ASSERT_NE(line->find(marker), std::string::npos) << *line;
    url = line->substr(line->rfind(marker) + marker.size());
    ASSERT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u) << url;
  }

  // Returns only after the sign-in has been answered, so calls made with the client already run as
  // `uid`.
  std::shared_ptr<Backend> signedInClient(const std::string& uid) {
    auto backend = connectRemoteBackend(url, clock);
    runTask(backend->authentication().signInWithCustomToken(customToken(*signer, uid)));
    return backend;
  }

  std::unique_ptr<Program> clientProgram(const std::string& uid) {
    auto program = std::make_unique<Program>(TREVIX_BACKEND_CLIENT_PROGRAM,
                                             QStringList{QString::fromStdString(url)});
    // The program reports when it can take commands; waiting for that keeps the sign-in from being
    // sent too early.
    EXPECT_TRUE(program->nextEvent([](const Value& e) { return e["event"] == "ready"; }));
    program->send({{"op", "signIn"}, {"token", customToken(*signer, uid)}});
    // An error event ends the wait as well. Otherwise it would be skipped, and a refused sign-in
    // would show up only after the time limit for the next line.
    const auto signedIn = program->nextEvent(
        [](const Value& e) { return e["event"] == "signedIn" || e["event"] == "error"; });
    EXPECT_TRUE(signedIn && (*signedIn)["uid"] == uid) << (signedIn ? signedIn->dump() : "");
    return program;
  }

  // The order of the members matters. `data` is built from `folder`, and members are destroyed in
  // reverse, so the server process is killed before its folder is removed.
  test::TempDir folder;
  std::filesystem::path data = folder / "backend";
  std::optional<AuthTokenSigner> signer;
  std::unique_ptr<Program> server;
  std::string url;
  SystemClock clock;
};

TEST_F(BackendServerTest, ClientsOnTwoProcessesSeeEachOthersWritesAndRealtimeChanges) {
  auto here = signedInClient("alice");
  auto there = clientProgram("alice");

  // A document written here reaches the other process's listener, and back.
  there->send({{"op", "listen"}, {"path", kNote.path()}});
  // The listen command may still be on its way when this write is made. Either order works, since
  // the listener reports the document as it stands and then its changes.
  runTask(here->documents().set(kNote, {{"from", "test"}}));
  // Skips the report of a document that does not exist yet, whose data is no object.
  const auto seen = there->nextEvent(
      [](const Value& e) { return e["event"] == "document" && e["data"].is_object(); });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["data"], (Value{{"from", "test"}}));

  std::vector<DocumentSnapshot> replies;
  auto listening = here->documents().listen(
      kReply, {}, [&](const DocumentSnapshot& snapshot) { replies.push_back(snapshot); },
      [](const BackendError& error) { ADD_FAILURE() << error.code(); });
  there->send({{"op", "set"}, {"path", kReply.path()}, {"data", {{"from", "program"}}}});
  // The first snapshot may report the reply as missing, so the wait looks for one that exists
  // rather than for a number of snapshots.
  ASSERT_TRUE(spinUntil([&] { return !replies.empty() && replies.back().exists(); }));
  EXPECT_EQ(replies.back().data(), (DocumentData{{"from", "program"}}));

  // The same for realtime values.
  there->send({{"op", "realtimeListen"}, {"path", kPresence.path()}});
  runTask(here->realtime().set(kPresence, true));
  const auto presence = there->nextEvent(
      [](const Value& e) { return e["event"] == "realtime" && e["value"] == true; });
  EXPECT_TRUE(presence);

  // Watches a second path, so the value seen here can only come from the other program and not
  // from the write made above.
  std::vector<BackendValue> values;
  auto watching = here->realtime().listenValue(
      kOtherPresence, [&](const RealtimeSnapshot& snapshot) { values.push_back(snapshot.value()); },
      [](const BackendError& error) { ADD_FAILURE() << error.code(); });
  there->send({{"op", "realtimeSet"}, {"path", kOtherPresence.path()}, {"value", "online"}});
  ASSERT_TRUE(
      spinUntil([&] { return !values.empty() && values.back() == BackendValue("online"); }));

  // The client program must end by itself after "quit"; `finishes` waits a limited time for that.
  there->send({{"op", "quit"}});
  EXPECT_TRUE(there->finishes());
}

// The server takes the user from the session alone: a token signed with another key, or a real
// session's token past its age limit, is refused on every path, reads and watches alike.
TEST_F(BackendServerTest, ForgedAndExpiredSessionsAreRefused) {
  // Works on the transports directly because they take the session token as an argument, so each
  // call can present a token of the test's choosing.
  auto client = BackendSocketClient::create(url, clock);
  SocketServiceTransport services(client);
  SocketDocumentTransport documents(client);
  SocketRealtimeTransport realtime(client);

  const AuthSession session =
      runTask(services.signInWithCustomToken(customToken(*signer, "alice")));
  EXPECT_EQ(session.user.uid, "alice");
  runTask(documents.commit(
      {DocumentWrite{DocumentWrite::Kind::Set, kNote, SetMode::Overwrite, {{"v", 1}}, {}}}, {},
      session.sessionToken, std::nullopt));

  // Starts from the claims of a real session, so each token below differs from a valid one in
  // known points only.
  Value claims = *signer->verify(session.sessionToken);
  // Signed before `exp` is changed, so this token's claims are still good and its signature is the
  // only thing wrong with it.
  const std::string forged = AuthTokenSigner::withRandomKey().sign(claims);
  // The reverse case: the right key, but a session that ends at the moment it was issued.
  claims["exp"] = claims["iat"];
  const std::string expired = signer->sign(claims);
  // Names another user under a key the server does not know: changing the uid must not help
  // without the right signature.
  const std::string unsignedUser = [&] {
    Value other = *signer->verify(session.sessionToken);
    other["uid"] = "mallory";
    return AuthTokenSigner::withRandomKey().sign(other);
  }();

  for (const std::string& token : {forged, expired, unsignedUser}) {
    SCOPED_TRACE(token);
    EXPECT_THAT(documents.getDocument(kNote.path(), token), test::FailsWithCode("unauthenticated"));
    // Tries to delete the note rather than overwrite it, so a write that slipped through would
    // show in the final read.
    EXPECT_THAT(documents.commit(
                    {DocumentWrite{DocumentWrite::Kind::Delete, kNote, SetMode::Overwrite, {}, {}}},
                    {}, token, std::nullopt),
                test::FailsWithCode("unauthenticated"));
    EXPECT_THAT(realtime.set(kPresence, true, token), test::FailsWithCode("unauthenticated"));
    EXPECT_THAT(services.call("anything", Value::object(), token),
                test::FailsWithCode("unauthenticated"));
    EXPECT_THAT(services.downloadUrl("ostrel/v2/accounts/alice/a.png", token),
                test::FailsWithCode("unauthenticated"));

    // A watch has no task to await; its refusal arrives through the error callback, so the test
    // spins until the code is there.
    std::optional<std::string> watchError;
    const std::int64_t watch = documents.watch(
        WatchTarget{kNote.path(), std::nullopt}, token, [](WatchUpdate) {},
        [&](const BackendError& error) { watchError = error.code(); });
    ASSERT_TRUE(spinUntil([&] { return watchError.has_value(); }));
    EXPECT_EQ(*watchError, "unauthenticated");
    // Ended inside the loop, because the error callback refers to a local of this iteration.
    documents.unwatch(watch);
  }
  // Nothing the refused calls tried went through, and the real session still works.
  const StoredDocument note = runTask(documents.getDocument(kNote.path(), session.sessionToken));
  // The note still holds {"v": 1}, so no delete went through, and the read itself shows that the
  // real session was not harmed by the refused tokens.
  ASSERT_TRUE(note.data);
  EXPECT_EQ(*note.data, (DocumentData{{"v", 1}}));
}

TEST_F(BackendServerTest, ASecondServerOnTheSameFolderIsRefused) {
  Program second(TREVIX_BACKEND_PROGRAM,
                 {QStringLiteral("--data"), QString::fromStdString(data.string()),
                  QStringLiteral("--port"), QStringLiteral("0")});
  // The refused server has to exit by itself. It also asks for port 0, so a port conflict cannot
  // be the reason, and the message is checked to name the folder.
  ASSERT_TRUE(second.finishes());
  EXPECT_NE(second.exitCode(), 0);
  EXPECT_NE(second.errors().find("already open in another backend server"), std::string::npos);
}

TEST(BackendProgramTest, AnswersHelpAndVersionAndNamesWhyAFolderIsRefused) {
  test::TempDir folder;
  const std::filesystem::path plainFile = folder / "plain";
  test::writeFile(plainFile, "not a folder");
  const std::filesystem::path link = folder / "link";
  // The link leads to a folder that exists, so the refusal is about the link and not about a
  // missing target.
  std::filesystem::create_directory_symlink(folder.path(), link);
  const struct {
    QStringList arguments;
    int exitCode;
    const char* said;  // on standard output for a success, standard error otherwise
  } cases[] = {
      {{QStringLiteral("--help")}, 0, "TREVIX_RIVU_CODE_HOST_PRIVATE_KEY_FILE"},
      {{QStringLiteral("-h")}, 0, "usage: trevix-backend --data <folder>"},
      {{QStringLiteral("--version")}, 0, "trevix-backend 0."},
      {{QStringLiteral("--data"), QString::fromStdString(plainFile.string())}, 69,
       "must be a folder, not a file."},
      {{QStringLiteral("--data"), QString::fromStdString(link.string())}, 69,
       "must be a folder, not a link."},
      {{QStringLiteral("--port")}, 64, "\"--port\" needs a value"},
  };
  // Each program must end without being stopped. Its text is looked for on standard output after
  // exit code 0 and on standard error otherwise.
  for (const auto& c : cases) {
    Program program(TREVIX_BACKEND_PROGRAM, c.arguments);
    ASSERT_TRUE(program.finishes()) << c.said;
    EXPECT_EQ(program.exitCode(), c.exitCode) << c.said;
    const std::string said = c.exitCode == 0 ? program.output() : program.errors();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

// A flood of connections past the server's descriptors, after a client it served: accepting
// waits while no descriptor is free (the server does not spin on accepts that fail), and resumes
// once the flood's connections end, so the server serves the next client rather than staying deaf.
TEST(BackendProgramTest, AfterAFloodPastItsDescriptorsTheServerServesAgain) {
  test::TempDir folder;
  const std::filesystem::path data = folder / "data";
  test::prepareDataFolder(data);
  constexpr int kDescriptors = 64;
  // The shell lowers its own descriptor limit and then replaces itself with the server through
  // `exec`. The server inherits the limit and keeps the process id, which the /proc lookups below
  // depend on.
  Program server("/bin/sh", {QStringLiteral("-c"),
                             QStringLiteral("ulimit -n %1 && exec \"$0\" \"$@\"").arg(kDescriptors),
                             QString::fromUtf8(TREVIX_BACKEND_PROGRAM), QStringLiteral("--data"),
                             QString::fromStdString(data.string()), QStringLiteral("--port"),
                             QStringLiteral("0")});
  const std::optional<std::string> url = test::listeningUrl(server);
  ASSERT_TRUE(url) << server.errors();
  const QUrl address(QString::fromStdString(*url));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(address.port()));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A path with no object behind it is enough to show that the server answers, with no sign-in and
  // no upload.
  const std::string missing =
      "http://127.0.0.1:" + std::to_string(address.port()) + "/no-such-download";
  ASSERT_EQ(test::loopbackHttpGet(missing).rfind("HTTP/1.1 404", 0), 0u);

  std::vector<int> flood;
  // Opens 64 + 20 = 84 connections against a limit of 64. The sockets are non-blocking, so
  // `connect` returns at once, even for those that the server cannot accept.
  for (int i = 0; i < kDescriptors + 20; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);  // in progress
  }
  // Linux lists one entry here for each open descriptor of the process, so counting the entries
  // tells how close the server is to its limit.
  const std::filesystem::path descriptors =
      "/proc/" + std::to_string(server.processId()) + "/fd";
  const auto open = [&] {
    return std::distance(std::filesystem::directory_iterator(descriptors),
                         std::filesystem::directory_iterator());
  };
  EXPECT_TRUE(test::spinUntil([&] { return open() >= kDescriptors; }))
      << "the flood never used up the server's descriptors: " << open();
  // While the flood holds them, the server waits for a free descriptor instead of trying to
  // accept over and over: over a window of wall time it spends a small part of it on the CPU.
  const auto cpuTicks = [&] {
    std::ifstream stat("/proc/" + std::to_string(server.processId()) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may contain spaces itself, so the split starts
    // two characters after the last ')'. The first value is then field 3 of the line, which puts
    // user time (field 14) at index 11 and system time (field 15) at index 12.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields),
                                    std::istream_iterator<std::string>()};
    return std::stoll(values.at(11)) + std::stoll(values.at(12));  // user and system time
  };
  constexpr auto kWindow = 1500ms;
  const long long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const long long before = cpuTicks();
  // The condition never holds, so this waits for the whole window.
  test::spinUntil([] { return false; }, kWindow);
  const long long spent = cpuTicks() - before;
  // Requires less than a quarter of the window on the CPU. At 100 ticks a second the right side is
  // 100 * 1500 / 1000 = 150, so 37 ticks pass (148) and 38 do not (152).
  EXPECT_LT(spent * 4, ticksPerSecond * kWindow.count() / 1000)
      << spent << " ticks of the server's CPU time in " << kWindow.count() << " ms";
  // Closing the flood gives the server its descriptors back, and the request that follows must
  // then be answered.
  for (const int fd : flood) ::close(fd);

  const std::string answer = test::loopbackHttpGet(missing);
  EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << "no answer after the flood: " << answer;
}

// A session that ends takes its watches along on every connection: a client that keeps
// listening after its token was signed out elsewhere receives nothing more. Another session of
// the same user keeps its watch.
TEST_F(BackendServerTest, ASignOutEndsTheWatchesOfItsSessionEverywhere) {
  // Both sessions share this one connection, so the test can tell a watch that ends with its
  // session from one that ends with its connection.
  auto listener = BackendSocketClient::create(url, clock);
  SocketServiceTransport listenerServices(listener);
  SocketDocumentTransport documents(listener);
  SocketRealtimeTransport realtime(listener);
  const AuthSession ending =
      runTask(listenerServices.signInWithCustomToken(customToken(*signer, "alice")));
  const AuthSession staying =
      runTask(listenerServices.signInWithCustomToken(customToken(*signer, "alice")));

  // One record for each watch: how many updates it received and the error that ended it, if one
  // did.
  struct Seen {
    int updates = 0;
    std::optional<std::string> error;
  };
  Seen document, value, other;
  documents.watch(
      WatchTarget{kNote.path(), std::nullopt}, ending.sessionToken,
      [&](WatchUpdate) { ++document.updates; },
      [&](const BackendError& error) { document.error = error.code(); });
  realtime.watch(
      kPresence, ending.sessionToken, [&](RealtimeView) { ++value.updates; },
      [&](const BackendError& error) { value.error = error.code(); });
  documents.watch(
      WatchTarget{kNote.path(), std::nullopt}, staying.sessionToken,
      [&](WatchUpdate) { ++other.updates; },
      [&](const BackendError& error) { other.error = error.code(); });
  // Each watch must have reported its starting state before the sign-out; otherwise a silent watch
  // could not be told from one that never began.
  ASSERT_TRUE(spinUntil([&] { return document.updates && value.updates && other.updates; }));

  // Signed out from another connection.
  auto elsewhere = BackendSocketClient::create(url, clock);
  // Uses a connection that holds no watches, so the server has to find the session's watches on
  // the other one.
  runTask(SocketServiceTransport(elsewhere).signOut(ending.sessionToken));
  ASSERT_TRUE(spinUntil([&] { return document.error && value.error; }));
  EXPECT_EQ(*document.error, "unauthenticated");
  EXPECT_EQ(*value.error, "unauthenticated");

  runTask(documents.commit(
      {DocumentWrite{DocumentWrite::Kind::Set, kNote, SetMode::Overwrite, {{"v", 2}}, {}}}, {},
      staying.sessionToken, std::nullopt));
  // Waiting for the staying session's second update shows that the write was sent out to watches.
  // Only then does the ended watch's count of 1 mean anything; checked earlier, it could simply be
  // too soon.
  ASSERT_TRUE(spinUntil([&] { return other.updates >= 2; }));
  EXPECT_FALSE(other.error);
  EXPECT_EQ(document.updates, 1);
}

TEST_F(BackendServerTest, AConditionalRealtimeSetComparesOnTheServer) {
  auto here = signedInClient("alice");
  runTask(here->realtime().remove(kPresence));
  // The second argument is the value expected to be there and the third the new one. Nothing is
  // stored, so expecting `true` fails and must leave the path empty.
  EXPECT_FALSE(runTask(here->realtime().compareAndSet(kPresence, BackendValue(true), true)));
  EXPECT_FALSE(runTask(here->realtime().get(kPresence)).exists());
  // An empty value stands for "nothing stored", so this comparison holds and the new value is
  // written.
  EXPECT_TRUE(runTask(here->realtime().compareAndSet(kPresence, BackendValue(), true)));
  EXPECT_EQ(runTask(here->realtime().get(kPresence)).value(), BackendValue(true));
}

// A download address is a token on the server's own HTTP port: whoever holds it reads the
// object; a guessed one reads nothing.
TEST_F(BackendServerTest, ObjectsDownloadOverHttpAtTokenAddresses) {
  auto here = signedInClient("alice");
  const std::string object = "ostrel/v2/accounts/alice/avatar.png";
  // The length is given explicitly and the first byte lies outside ASCII, so the comparison after
  // the download shows that the bytes came through unchanged.
  auto task = here->storage().putData(object, std::string("\x89PNG bytes", 10), {"image/png", {}});
  ASSERT_TRUE(spinUntil([&] { return task->completion().isDone(); }));
  ASSERT_FALSE(task->completion().hasError());
  const std::string address = runTask(here->storage().downloadUrl(object));
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
  const std::string path = address.substr(address.find('/', prefix.size()));
  // The path must have at least 3 + 64 = 67 characters, which keeps the token too long to be found
  // by trying.
  EXPECT_GE(path.size(), std::string("/o/").size() + 64);
  // Asked again, the address stays the same: documents keep it.
  EXPECT_EQ(runTask(here->storage().downloadUrl(object)), address);

  const std::string found = test::loopbackHttpGet(address);
  EXPECT_EQ(found.rfind("HTTP/1.1 200", 0), 0u) << found;
  EXPECT_NE(found.find("Content-Type: image/png"), std::string::npos);
  EXPECT_EQ(test::httpBody(found), std::string("\x89PNG bytes", 10));

  std::string guessed = address;
  // Swaps the last character for one that is certain to differ: '0' becomes '1', and anything else
  // becomes '0'. The length stays the same, so only the token's value is wrong.
  guessed.back() = guessed.back() == '0' ? '1' : '0';
  EXPECT_EQ(test::loopbackHttpGet(guessed).rfind("HTTP/1.1 404", 0), 0u);

  // A removed object is gone from its address too.
  runTask(here->storage().deleteObject(object));
  EXPECT_EQ(test::loopbackHttpGet(address).rfind("HTTP/1.1 404", 0), 0u);
}

TEST(BackendSocketServerTest, WithoutACertificateItListensOnLoopbackOnly) {
  test::TempDir folder;
  ManualClock clock;
  auto backend = EmbeddedBackendServer::open({}, clock);
  BackendSocketServerOptions options;
  // This address would accept connections from other machines, which is refused while no
  // certificate is set.
  options.address = QHostAddress(QHostAddress::AnyIPv4);
  EXPECT_THAT([&] { BackendSocketServer::listen(backend, options, clock); },
              test::ThrowsCode("invalid-argument"));
  // The address is a loopback one now, so this refusal comes from the certificate settings: the
  // named file was never created.
  options.address = QHostAddress(QHostAddress::LocalHost);
  options.certificateFile = folder / "missing.pem";
  EXPECT_THAT([&] { BackendSocketServer::listen(backend, options, clock); },
              test::ThrowsCode("invalid-argument"));
}

// Writes on disk are synced in groups, never after their answer: by the time a client hears
// that its writes (plain or through a callable) were applied, nothing is left unsynced.
TEST(BackendSocketServerTest, AWriteIsOnDiskBeforeItIsAcknowledged) {
  test::TempDir folder;
  SystemClock clock;
  EmbeddedBackendConfiguration config;
  config.dataFolder = folder / "backend";
  auto backend = EmbeddedBackendServer::open(config, clock);
  // The server runs in this process, so the test can ask the document store directly about
  // unsynced writes while the client still goes through a socket.
  const auto server = BackendSocketServer::listen(backend, {}, clock);
  auto client = connectRemoteBackend(server->url(), clock);
  runTask(
      client->authentication().signInWithCustomToken(backend->auth()->createCustomToken("alice")));
  for (int round = 0; round < 3; ++round) {
    // Both writes are started before either is awaited, so they can fall into one sync group. The
    // check is made after each answer, because the first must not arrive ahead of its sync either.
    auto first = client->documents().set(kNote, {{"round", round}});
    auto second = client->documents().set(kReply, {{"round", round}});
    runTask(std::move(first));
    EXPECT_FALSE(backend->documents()->hasUnsyncedWrites()) << round;
    runTask(std::move(second));
    EXPECT_FALSE(backend->documents()->hasUnsyncedWrites()) << round;
  }
}

}  // namespace
}  // namespace trevix

namespace trevix {
namespace {

// The application reaches a team's server only when told to; anything but a ws:// or wss://
// address is refused rather than taken for the embedded default.
TEST(BackendServerAddressTest, ComesFromTheEnvironment) {
  // One setting of the two environment variables and the address expected from it.
  struct Case {
    const char* url;
    const char* certificates;
    std::optional<std::string> expected;  // none: no server; "!": refused
  };
  const Case cases[] = {
      {"", "", std::nullopt},
      {"ws://127.0.0.1:8900", "", "ws://127.0.0.1:8900"},
      {" wss://backend.example:8443 ", "/etc/team-ca.pem", "wss://backend.example:8443"},
      {"http://backend.example", "", "!"},
      {"backend.example:8443", "", "!"},
      // In the clear only on this machine.
      {"ws://localhost:8900", "", "ws://localhost:8900"},
      {"ws://[::1]:8900", "", "ws://[::1]:8900"},
      {"ws://backend.example:8900", "", "!"},
      {"ws://10.1.2.3:8900", "", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    qputenv(kBackendUrlVariable, c.url);
    qputenv(kBackendCertificatesVariable, c.certificates);
    // An expectation of no server holds no value and so never equals "!"; those cases go on to the
    // comparison below.
    if (c.expected == "!") {
      EXPECT_THAT([] { backendServerFromEnvironment(); }, test::ThrowsCode("invalid-argument"));
      continue;
    }
    const auto address = backendServerFromEnvironment();
    ASSERT_EQ(address.has_value(), c.expected.has_value());
    if (!address) continue;
    EXPECT_EQ(address->url, *c.expected);
    // Trusted certificates are expected exactly when the case names a file for them.
    EXPECT_EQ(address->trustedCertificates.has_value(), *c.certificates != '\0');
  }
  // The environment belongs to the whole process, so the variables are removed for the tests that
  // run after this one.
  qunsetenv(kBackendUrlVariable);
  qunsetenv(kBackendCertificatesVariable);
}

TEST(BackendServerAddressTest, AClientRefusesPlainWebSocketsOffThisMachine) {
  // The loopback client keeps trying its closed port after the test, held by its start-up work:
  // its clock must outlive it, as the application's does.
  static SystemClock clock;
  // The refusal is thrown by the call itself, so the test does not depend on a connection attempt
  // or its time limit.
  EXPECT_THAT([&] { connectRemoteBackend("ws://192.0.2.1:8900", clock); },
              test::ThrowsCode("invalid-argument"));
  // Creating a client does not wait for a connection: it succeeds here although its server cannot
  // be reached.
  EXPECT_NE(connectRemoteBackend("ws://127.0.0.1:9", clock), nullptr);
}

// With a certificate the server speaks TLS: a client that trusts it signs in, writes and reads
// back over wss://, and download addresses are https://; a client that does not trust it fails
// to connect rather than talking in the clear.
TEST(BackendSocketServerTest, WithACertificateItSpeaksTlsToClientsThatTrustIt) {
  test::TempDir folder;
  // The helper's assertions return only from the helper, so this wrapper is what stops the test
  // when the files could not be made.
  ASSERT_NO_FATAL_FAILURE(writeLoopbackCertificate(folder / "server.pem", folder / "key.pem"));
  SystemClock clock;
  auto backend = EmbeddedBackendServer::open({}, clock);
  BackendSocketServerOptions options;
  options.certificateFile = folder / "server.pem";
  options.keyFile = folder / "key.pem";
  const auto server = BackendSocketServer::listen(backend, options, clock);
  ASSERT_EQ(server->url().rfind("wss://127.0.0.1:", 0), 0u) << server->url();

  BackendSocketClientOptions trusting;
  // The certificate is self-signed, so the client trusts the server's own certificate file
  // directly, with no separate authority in between.
  trusting.trustedCertificates = folder / "server.pem";
  auto client = connectRemoteBackend(server->url(), clock, {}, trusting);
  runTask(
      client->authentication().signInWithCustomToken(backend->auth()->createCustomToken("alice")));
  runTask(client->documents().set(kNote, {{"over", "tls"}}));
  // Reads from the server, so the data has crossed the encrypted connection in both directions.
  EXPECT_EQ(runTask(client->documents().get(kNote, Source::Server)).data(),
            (DocumentData{{"over", "tls"}}));
  const std::string object = "ostrel/v2/accounts/alice/a.png";
  auto upload = client->storage().putData(object, "png", {"image/png", {}});
  ASSERT_TRUE(spinUntil([&] { return upload->completion().isDone(); }));
  EXPECT_EQ(runTask(client->storage().downloadUrl(object)).rfind("https://127.0.0.1:", 0), 0u);

  // This client is given no trusted certificates, and the short limit keeps the test from waiting
  // long for a connection that cannot be made.
  BackendSocketClientOptions quick;
  quick.connectTimeout = 5s;
  auto stranger = BackendSocketClient::create(server->url(), clock, quick);
  SocketServiceTransport strangerServices(stranger);
  // The custom token is a good one, so the code must be "unavailable": the connection fails before
  // the server gets to judge the token.
  EXPECT_THAT(strangerServices.signInWithCustomToken(backend->auth()->createCustomToken("bob")),
              test::FailsWithCode("unavailable"));
}

}  // namespace
}  // namespace trevix
