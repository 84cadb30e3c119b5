// Clients of `trevix-backend` whose connection goes through a relay that the test cuts, stalls
// and restores, and a server that restarts: listeners end at the server's state with each change
// once, writes made while away arrive once and in order, callables wait or fail as they should,
// silence is noticed on both sides, and a session ended while away signs the client out.

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/api/query.h"
#include "backend/api/realtime_database.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/api/realtime_snapshot.h"
#include "backend/embedded/network/backend_protocol.h"
#include "backend/embedded/network/backend_socket_client.h"
#include "backend/embedded/network/backend_socket_server.h"
#include "backend/embedded/network/remote_backend.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/shared/owner_only_file.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include "backend_program.h"
#include "tcp_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::customToken;
using test::FailsWithCode;
using test::Program;
using test::runTask;
using test::spinUntil;
using test::TcpRelay;

const DocumentReference kChanged("ostrel/v2/accounts/alice/notes/changed");
const DocumentReference kDeleted("ostrel/v2/accounts/alice/notes/deleted");
const DocumentReference kLeaving("ostrel/v2/accounts/alice/notes/leaving");
const DocumentReference kReadOnly("ostrel/v2/accounts/alice/usagePeriods/p1");
const CollectionReference kNotes("ostrel/v2/accounts/alice/notes");

// Retries every second, pings every second and gives up on a connection silent for five.
BackendSocketClientOptions relayedSocketOptions() {
  BackendSocketClientOptions options;
  options.reconnectDelay = 1s;
  options.maximumReconnectDelay = 1s;
  options.pingInterval = 1s;
  options.silenceBound = 5s;
  return options;
}

// What ".info/connected" said, in order.
class ConnectionStates {
 public:
  explicit ConnectionStates(Backend& backend)
      : m_registration(backend.realtime().listenValue(
            RealtimeQuery(RealtimeReference(std::string(realtime_path::kConnectionState))),
            [this](const RealtimeSnapshot& snapshot) {
              m_states.push_back(snapshot.value().asBool());
            },
            nullptr)) {}
  bool isConnected() const { return !m_states.empty() && m_states.back(); }
  // From the first true on: before it the client may still have been connecting.
  std::vector<bool> sinceConnected() const {
    auto first = std::find(m_states.begin(), m_states.end(), true);
    return std::vector<bool>(first, m_states.end());
  }

 private:
  std::vector<bool> m_states;
  std::unique_ptr<ListenerRegistration> m_registration;
};

// Every snapshot of one document: its "v" (none when missing) and whether it came from the cache.
struct DocumentSeen {
  std::optional<std::int64_t> v;
  bool fromCache = false;
  friend bool operator==(const DocumentSeen&, const DocumentSeen&) = default;
};

class DocumentRecorder {
 public:
  DocumentRecorder(Backend& backend, const DocumentReference& document, bool withMetadata)
      : m_registration(backend.documents().listen(
            document, ListenOptions{withMetadata},
            [this](const DocumentSnapshot& snapshot) {
              std::optional<std::int64_t> v;
              if (snapshot.exists()) v = snapshot.data().at("v").asInteger();
              m_seen.push_back(DocumentSeen{v, snapshot.metadata().fromCache});
            },
            [this](const BackendError& error) { m_errors.push_back(error.code()); })) {}
  const std::vector<DocumentSeen>& seen() const { return m_seen; }
  const std::vector<std::string>& errors() const { return m_errors; }
  std::optional<std::int64_t> lastV() const {
    return m_seen.empty() ? std::nullopt : m_seen.back().v;
  }

 private:
  std::vector<DocumentSeen> m_seen;
  std::vector<std::string> m_errors;
  std::unique_ptr<ListenerRegistration> m_registration;
};

class ReconnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signer.emplace(test::prepareDataFolder(data));
    startServer();
    ASSERT_FALSE(serverUrl.empty());
    awayRelay = std::make_unique<TcpRelay>(serverPort());
    otherRelay = std::make_unique<TcpRelay>(serverPort());
  }

  void startServer() {
    server = std::make_unique<Program>(
        TREVIX_BACKEND_PROGRAM,
        QStringList{QStringLiteral("--data"), QString::fromStdString(data.string()),
                    QStringLiteral("--port"), QStringLiteral("0")});
    const auto url = test::listeningUrl(*server);
    ASSERT_TRUE(url) << server->errors();
    serverUrl = *url;
  }

  std::uint16_t serverPort() const {
    return static_cast<std::uint16_t>(std::stoi(serverUrl.substr(serverUrl.rfind(':') + 1)));
  }

  std::shared_ptr<Backend> signedInClient(const TcpRelay& relay,
                                          EmbeddedClientOptions options = {}) {
    auto backend =
        connectRemoteBackend(relay.url(), clock, std::move(options), relayedSocketOptions());
    runTask(backend->authentication().signInWithCustomToken(customToken(*signer, "alice")));
    return backend;
  }

  // Moves the clients' clock on a second at a time, letting the network answer in between,
  // until `condition` holds; a guard of a minute of client time.
  template <typename Predicate>
  bool advanceUntil(Predicate condition) {
    for (int step = 0; step < 60; ++step) {
      if (spinUntil(condition, 100ms)) return true;
      clock.advance(1s);
    }
    return condition();
  }

  test::TempDir folder;
  std::filesystem::path data = folder / "backend";
  std::optional<AuthTokenSigner> signer;
  std::unique_ptr<Program> server;
  std::string serverUrl;
  std::unique_ptr<TcpRelay> awayRelay;
  std::unique_ptr<TcpRelay> otherRelay;
  ManualClock clock;
};

TEST_F(ReconnectionTest, ListenersEndAtTheServersStateWithEachChangeOnce) {
  auto other = signedInClient(*otherRelay);
  runTask(other->documents().set(kChanged, {{"v", 1}}));
  runTask(other->documents().set(kDeleted, {{"v", 1}, {"keep", true}}));
  runTask(other->documents().set(kLeaving, {{"v", 1}, {"keep", true}}));

  auto away = signedInClient(*awayRelay);
  ConnectionStates connection(*away);
  DocumentRecorder changed(*away, kChanged, /*withMetadata=*/true);
  DocumentRecorder deleted(*away, kDeleted, /*withMetadata=*/false);
  std::vector<std::vector<std::string>> kept;  // the query's paths per snapshot
  std::vector<std::string> removed;
  const auto keptQuery = away->documents().listen(
      Query(kNotes).where("keep", FilterOperator::Equal, true), ListenOptions{},
      [&](const QuerySnapshot& snapshot) {
        std::vector<std::string> paths;
        for (const auto& document : snapshot.documents())
          paths.push_back(document.reference().path());
        kept.push_back(paths);
        for (const auto& change : snapshot.changes()) {
          if (change.type == DocumentChangeType::Removed) {
            removed.push_back(change.document.reference().path());
          }
        }
      },
      nullptr);
  ASSERT_TRUE(spinUntil([&] {
    return connection.isConnected() && changed.lastV() == 1 && deleted.lastV() == 1 &&
           kept.size() == 1;
  }));

  awayRelay->cut();
  ASSERT_TRUE(spinUntil([&] { return !connection.isConnected(); }));
  // Away, the listener goes on from the cache and says so.
  ASSERT_TRUE(
      spinUntil([&] { return !changed.seen().empty() && changed.seen().back().fromCache; }));
  runTask(other->documents().set(kChanged, {{"v", 2}}));
  runTask(other->documents().remove(kDeleted));
  runTask(other->documents().update(kLeaving, {{FieldPath::fromDotted("keep"), false}}));

  awayRelay->restore();
  ASSERT_TRUE(advanceUntil([&] {
    return connection.isConnected() && changed.lastV() == 2 && !deleted.lastV() &&
           kept.back().empty();
  }));
  spinUntil([] { return false; }, 200ms);  // anything delivered twice would arrive now

  EXPECT_EQ(changed.seen(), (std::vector<DocumentSeen>{{1, false}, {1, true}, {2, false}}));
  EXPECT_EQ(deleted.seen(), (std::vector<DocumentSeen>{{1, false}, {std::nullopt, false}}));
  EXPECT_EQ(kept, (std::vector<std::vector<std::string>>{{kDeleted.path(), kLeaving.path()}, {}}));
  EXPECT_EQ(removed, (std::vector<std::string>{kDeleted.path(), kLeaving.path()}));
  EXPECT_EQ(connection.sinceConnected(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(changed.errors().empty() && deleted.errors().empty());
}

TEST_F(ReconnectionTest, WritesMadeWhileCutArriveOnceInOrderAndARefusedOneFailsAlone) {
  auto other = signedInClient(*otherRelay);
  auto away = signedInClient(*awayRelay);
  ConnectionStates connection(*away);
  DocumentRecorder seenThere(*other, kChanged, /*withMetadata=*/false);
  ASSERT_TRUE(spinUntil([&] { return connection.isConnected(); }));

  awayRelay->cut();
  ASSERT_TRUE(spinUntil([&] { return !connection.isConnected(); }));
  // Each write needs the one before it: an update of a missing document fails.
  auto first = away->documents().set(kChanged, {{"v", 1}});
  auto refused = away->documents().set(kReadOnly, {{"v", 1}});
  auto second = away->documents().update(kChanged, {{FieldPath::fromDotted("v"), 2}});
  auto third = away->documents().update(kChanged, {{FieldPath::fromDotted("v"), 3}});
  spinUntil([] { return false; }, 100ms);
  EXPECT_FALSE(seenThere.lastV());

  awayRelay->restore();
  ASSERT_TRUE(advanceUntil([&] { return seenThere.lastV() == 3; }));
  runTask(std::move(first));
  EXPECT_THAT(std::move(refused), FailsWithCode("permission-denied"));
  runTask(std::move(second));
  runTask(std::move(third));
  spinUntil([] { return false; }, 200ms);
  // Never back to an earlier value, never the same one twice.
  const auto& seen = seenThere.seen();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].v, seen[i - 1].v) << i;
  EXPECT_EQ(seen.back().v, 3);
}

// A write that reached the server but whose answer was lost with the connection is sent again
// once the client is back. The server applies it once: a newer write of another session made in
// between stays.
TEST_F(ReconnectionTest, AWriteSentAgainAfterItsAnswerWasLostIsAppliedOnce) {
  auto other = signedInClient(*otherRelay);
  auto away = signedInClient(*awayRelay);
  ConnectionStates connection(*away);
  DocumentRecorder seenThere(*other, kChanged, /*withMetadata=*/false);
  ASSERT_TRUE(spinUntil([&] { return connection.isConnected(); }));

  awayRelay->holdReplies();
  auto unanswered = away->documents().set(kChanged, {{"v", 1}});
  ASSERT_TRUE(spinUntil([&] { return seenThere.lastV() == 1; }));
  runTask(other->documents().set(kChanged, {{"v", 2}}));
  ASSERT_TRUE(spinUntil([&] { return seenThere.lastV() == 2; }));

  awayRelay->cut();
  ASSERT_TRUE(spinUntil([&] { return !connection.isConnected(); }));
  awayRelay->restore();
  ASSERT_TRUE(advanceUntil([&] { return connection.isConnected(); }));
  runTask(std::move(unanswered));
  spinUntil([] { return false; }, 200ms);  // a second application would arrive now
  EXPECT_EQ(seenThere.lastV(), 2);
  const auto& seen = seenThere.seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const DocumentSeen& s) { return s.v == 1; }),
            1);
}

// A write in flight holds the socket client past its backend, whose clock then goes too. When
// the connection drops afterwards, the client reaches for no clock: it ended with the backend.
TEST_F(ReconnectionTest, AClientHeldByWorkInFlightEndsWithItsBackendAndItsClock) {
  auto ownClock = std::make_unique<ManualClock>();
  auto away = connectRemoteBackend(awayRelay->url(), *ownClock, {}, relayedSocketOptions());
  runTask(away->authentication().signInWithCustomToken(customToken(*signer, "alice")));
  ASSERT_TRUE(spinUntil([&] { return awayRelay->connectionCount() == 1; }));

  awayRelay->stall();
  auto unanswered = away->documents().set(kChanged, {{"v", 1}});
  spinUntil([] { return false; }, 100ms);  // the write is on the wire
  away.reset();
  ownClock.reset();
  EXPECT_THAT(std::move(unanswered), FailsWithCode("cancelled"));

  awayRelay->cut();
  spinUntil([] { return false; }, 300ms);  // a reconnection would be scheduled now
  EXPECT_EQ(awayRelay->connectionCount(), 0u);
}

TEST_F(ReconnectionTest, CallablesInFlightFailUnavailableAndOnesMadeWhileAwayWaitForTheServer) {
  auto away = signedInClient(*awayRelay);
  ConnectionStates connection(*away);
  ASSERT_TRUE(spinUntil([&] { return connection.isConnected(); }));

  // On the wire when the connection goes: the gateways decide whether to try again.
  awayRelay->stall();
  auto inFlight = away->functions().call("noSuchCallable", Value::object());
  awayRelay->cut();
  EXPECT_THAT(std::move(inFlight), FailsWithCode<CallableError>("unavailable"));

  // Made while away: the server's own answer once it is back, or the call's deadline first.
  auto waiting = away->functions().call("noSuchCallable", Value::object(), CallOptions{30s});
  auto expiring = away->functions().call("noSuchCallable", Value::object(), CallOptions{2s});
  clock.advance(3s);
  EXPECT_THAT(std::move(expiring), FailsWithCode<CallableError>("deadline-exceeded"));
  awayRelay->restore();
  ASSERT_TRUE(advanceUntil([&] { return connection.isConnected(); }));
  EXPECT_THAT(std::move(waiting), FailsWithCode<CallableError>("not-found"));
}

TEST_F(ReconnectionTest, AClientThatCannotReachTheServerAtFirstWorksFromItsCacheUntilItCan) {
  awayRelay->cut();
  auto away = connectRemoteBackend(awayRelay->url(), clock, EmbeddedClientOptions{},
                                   relayedSocketOptions());
  ConnectionStates connection(*away);
  DocumentRecorder changed(*away, kChanged, /*withMetadata=*/true);
  ASSERT_TRUE(spinUntil([&] { return !changed.seen().empty(); }));
  EXPECT_EQ(changed.seen().front(), (DocumentSeen{std::nullopt, true}));
  EXPECT_FALSE(connection.isConnected());

  awayRelay->restore();
  EXPECT_TRUE(advanceUntil([&] { return connection.isConnected(); }));
}

TEST_F(ReconnectionTest, AStalledConnectionIsNoticedWithinThePingBoundAndRecovers) {
  auto other = signedInClient(*otherRelay);
  auto away = signedInClient(*awayRelay);
  ConnectionStates connection(*away);
  DocumentRecorder changed(*away, kChanged, /*withMetadata=*/false);
  ASSERT_TRUE(spinUntil([&] { return connection.isConnected() && !changed.seen().empty(); }));

  awayRelay->stall();
  runTask(other->documents().set(kChanged, {{"v", 2}}));
  // Silence for the bound (five seconds) and the ping after it, no more.
  for (int second = 0; second < 6 && connection.isConnected(); ++second) {
    clock.advance(1s);
    spinUntil([&] { return !connection.isConnected(); }, 50ms);
  }
  EXPECT_FALSE(connection.isConnected());

  awayRelay->restore();
  ASSERT_TRUE(advanceUntil([&] { return connection.isConnected() && changed.lastV() == 2; }));
}

TEST_F(ReconnectionTest, ClientsComeBackAfterTheServerRestartsOnItsDataFolder) {
  auto other = signedInClient(*otherRelay);
  auto away = signedInClient(*awayRelay);
  ConnectionStates awayConnection(*away);
  ConnectionStates otherConnection(*other);
  DocumentRecorder changed(*away, kChanged, /*withMetadata=*/false);
  ASSERT_TRUE(spinUntil([&] { return awayConnection.isConnected() && !changed.seen().empty(); }));

  server.reset();
  ASSERT_TRUE(spinUntil([&] { return !awayConnection.isConnected(); }));
  startServer();
  awayRelay->setTargetPort(serverPort());
  otherRelay->setTargetPort(serverPort());
  ASSERT_TRUE(
      advanceUntil([&] { return awayConnection.isConnected() && otherConnection.isConnected(); }));

  // The sessions were kept by the server; the listener goes on.
  runTask(other->documents().set(kChanged, {{"v", 7}}));
  ASSERT_TRUE(spinUntil([&] { return changed.lastV() == 7; }));
  EXPECT_TRUE(away->authentication().currentUser().has_value());
  EXPECT_TRUE(changed.errors().empty());
}

TEST_F(ReconnectionTest, ASessionEndedWhileAwaySignsTheClientOut) {
  EmbeddedClientOptions options;
  options.sessionFile = folder / "away-session";
  auto away = signedInClient(*awayRelay, options);
  ConnectionStates connection(*away);
  DocumentRecorder changed(*away, kChanged, /*withMetadata=*/false);
  ASSERT_TRUE(spinUntil([&] { return connection.isConnected(); }));
  const std::optional<std::string> token = readOwnerOnlyFile(*options.sessionFile);
  ASSERT_TRUE(token);

  awayRelay->cut();
  ASSERT_TRUE(spinUntil([&] { return !connection.isConnected(); }));
  // Signed out elsewhere while this client was away.
  SystemClock wallClock;
  auto elsewhere = BackendSocketClient::create(serverUrl, wallClock);
  runTask(elsewhere->request(backend_protocol::kSignOut, {{"token", *token}}, std::nullopt));

  awayRelay->restore();
  ASSERT_TRUE(advanceUntil([&] { return !away->authentication().currentUser(); }));
  EXPECT_FALSE(std::filesystem::exists(*options.sessionFile));
}

// The server's side of silence, on its own clock: a client behind a stalled relay is let go,
// with what its connection held.
TEST(BackendServerSilence, AConnectionSilentPastTheBoundIsClosedByTheServer) {
  ManualClock serverClock;
  auto backend = EmbeddedBackendServer::open(EmbeddedBackendConfiguration{}, serverClock);
  BackendSocketServerOptions options;
  options.pingInterval = 1s;
  options.silenceBound = 3s;
  auto server = BackendSocketServer::listen(backend, options, serverClock);
  TcpRelay relay(server->port());
  SystemClock clientClock;
  auto client = BackendSocketClient::create(relay.url(), clientClock);
  runTask(client->request(backend_protocol::kRealtimeConnect, Value::object(), std::nullopt));
  ASSERT_EQ(server->connectionCount(), 1u);

  // Pings answered: the connection stays.
  for (int second = 0; second < 5; ++second) {
    serverClock.advance(1s);
    spinUntil([] { return false; }, 30ms);
  }
  EXPECT_EQ(server->connectionCount(), 1u);

  relay.stall();
  for (int second = 0; second < 4; ++second) {
    serverClock.advance(1s);
    spinUntil([] { return false; }, 10ms);
  }
  EXPECT_EQ(server->connectionCount(), 0u);
}

}  // namespace
}  // namespace trevix
