// What a hostile or careless peer can make the backend server hold, in this process over
// loopback: nesting, message sizes, open resources, unsent answers and downloads stay bounded,
// and the server goes on serving everyone else.

#include "backend/api/backend_error.h"
#include "backend/api/document_write.h"
#include "backend/embedded/network/backend_socket_server.h"
#include "backend/embedded/network/wire_codec.h"
#include "backend/embedded/open_test_rules.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/loopback_http.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

// Both paths lie under the account "alice", the id that start() signs in, that writeNote() commits
// as and that the download tests ask for. A test that uses another account has to change all of
// these together.
const char* const kLimitsNote = "ostrel/v2/accounts/alice/notes/n1";
const char* const kLimitsObject = "ostrel/v2/accounts/alice/files/f1";

// A WebSocket peer that speaks the protocol's requests and keeps every message it got.
class LimitsPeer {
 public:
  // The message handler is attached before open(), so no message can arrive unseen. The
  // constructor then spins until the socket is connected or closed, so a refused connection ends
  // the wait as well. A test that depends on the connection has to check connected() or an answer
  // itself.
  explicit LimitsPeer(const std::string& url) {
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_socket,
                     [this](const QString& text) {
                       // Text that does not parse as JSON is dropped here and shows up later as a
                       // missing answer.
                       if (auto message = tryParseJson(text.toStdString())) {
                         m_messages.push_back(std::move(*message));
                       }
                     });
    m_socket.open(QUrl(QString::fromStdString(url)));
    spinUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState || closed(); });
  }

  // connected() and closed() are not opposites: while the socket is connecting or closing, both
  // are false.
  bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
  bool closed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
  QWebSocket& socket() { return m_socket; }

  void sendText(const std::string& text) { m_socket.sendTextMessage(QString::fromStdString(text)); }

  // The answer to `request` (its id set here), or to a watch it opens; none when the connection
  // ended first.
  std::optional<Value> ask(Value request) {
    // The count is raised first, so ids run 1, 2, 3 for each peer, and an id the caller put in the
    // request is overwritten. The request is taken by value, so the caller's copy stays as it was.
    const std::int64_t id = ++m_lastId;
    request["id"] = id;
    sendText(request.dump());
    return awaitMessage([&](const Value& m) {
      // A message without an id yields a null value, which equals no number. A watch may be
      // answered by a message that carries its watch number instead: {"watch":3} is matched by any
      // kept message whose watch is 3. Since old messages are kept, a second request with the same
      // watch number on one peer would match the earlier answer, so each needs a new number.
      return m.value("id", Value()) == id || (request.contains("watch") && m.contains("watch") &&
                                              m["watch"] == request["watch"]);
    });
  }

  template <typename Predicate>
  std::optional<Value> awaitMessage(Predicate matches) {
    std::optional<Value> found;
    // Every pass scans all kept messages from the start, so one that came before the call counts
    // too, and of several matches the latest wins. The scan runs before the closed() check, so an
    // answer that arrived just ahead of the close is still found.
    spinUntil([&] {
      for (const Value& message : m_messages) {
        if (matches(message)) found = message;
      }
      return found.has_value() || closed();
    });
    return found;
  }

 private:
  QWebSocket m_socket;
  std::vector<Value> m_messages;
  std::int64_t m_lastId = 0;
};

// Folds an answer into one string to compare: "(no answer)" when none came, "(answered)" when it
// holds no error, otherwise the error's code, or an empty string if the error has none. The
// parentheses keep the first two apart from real codes, and a failed expectation prints which case
// occurred.
std::string codeOf(const std::optional<Value>& answer) {
  if (!answer || !answer->contains("error")) return answer ? "(answered)" : "(no answer)";
  return (*answer)["error"].value("code", "");
}

// A socket that connects and then reads as little as it can: the kernel's smallest window.
std::unique_ptr<QTcpSocket> stalledSocket(std::uint16_t port, const QByteArray& request) {
  auto socket = std::make_unique<QTcpSocket>();
  socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
  // Qt stops taking bytes from the system once it holds 4096 unread ones. Nobody reads this
  // socket, so whatever the server sends after that backs up in the kernel and then in the server.
  socket->setReadBufferSize(4096);
  socket->connectToHost(QStringLiteral("127.0.0.1"), port);
  // This waits for the TCP connection alone. The request is written without waiting for a reply,
  // so callers watch the server's own counts to learn that it was taken up.
  spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; });
  socket->write(request);
  return socket;
}

// The head of a WebSocket upgrade, as a browser sends it.
const QByteArray kUpgradeHead =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One masked client text frame, as a browser would send it.
QByteArray clientTextFrame(const std::string& text) {
  QByteArray frame;
  // 0x81 marks a final frame that holds text, so the whole message travels in this one frame.
  frame.append(char(0x81));
  const auto size = static_cast<std::uint64_t>(text.size());
  if (size < 126) {
    // The high bit of the length byte says that the payload is masked, which the protocol demands
    // of clients. A text of 5 bytes gives 0x85.
    frame.append(char(0x80 | size));
  } else if (size < 65536) {
    // The shortest form of the length is the only valid one: two bytes up to 65535.
    frame.append(char(0x80 | 126));
    // The high byte goes first: 300 bytes are sent as 0xFE, 0x01, 0x2C.
    frame.append(char((size >> 8) & 0xFF));
    frame.append(char(size & 0xFF));
  } else {
    frame.append(char(0x80 | 127));
    // From 65536 on, the length takes eight bytes, highest first, so the shift starts at 56 and
    // falls by 8 to 0.
    for (int shift = 56; shift >= 0; shift -= 8) frame.append(char((size >> shift) & 0xFF));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  // The mask repeats every four bytes, and the receiver undoes it with the same XOR, so a fixed
  // mask serves as well as a random one here.
  for (std::size_t i = 0; i < text.size(); ++i) frame.append(char(text[i] ^ mask[i % 4]));
  return frame;
}

// Fixture that runs a real socket server over an embedded backend on a clock the test moves by
// hand. start() has to come first in each test, because the other helpers use the backend and
// session it creates. Members are destroyed in reverse order, so the server goes before the
// backend and the clock it was built with; keep that order when adding members.
class BackendSocketServerLimitsTest : public ::testing::Test {
 protected:
  // Without an argument the server runs on the default limits, so a test sets just the bounds it
  // is about.
  void start(BackendSocketServerLimits limits = {}) {
    backend = EmbeddedBackendServer::open({}, clock);
    test::addOpenRules(backend->realtime()->rules());
    BackendSocketServerOptions options;
    options.limits = limits;
    server = BackendSocketServer::listen(backend, options, clock);
    url = server->url();
    session = backend->auth()->signInWithCustomToken(backend->auth()->createCustomToken("alice"))
                  .sessionToken;
  }

  Value signedIn(Value request) const {
    // The session travels inside the request itself, so a fresh connection can send one without
    // signing in first.
    request["session"] = session;
    return request;
  }

  Value watchNote(std::int64_t watch) const {
    WatchTarget target;
    target.documentPath = kLimitsNote;
    return signedIn({{"op", "watchDocuments"}, {"watch", watch}, {"target", wire::encode(target)}});
  }

  void writeNote(const std::string& text) {
    DocumentWrite write{.document = DocumentReference(kLimitsNote),
                        .data = DocumentData{{"text", BackendValue(text)}}};
    // The write goes straight to the backend, past the socket, so it adds no request to any
    // connection's traffic. It targets the same document that watchNote() watches, so each commit
    // is an update for every open watch.
    backend->documents()->commit({write}, {}, std::optional<std::string>("alice"));
  }

  ManualClock clock;
  std::shared_ptr<EmbeddedBackendServer> backend;
  std::unique_ptr<BackendSocketServer> server;
  std::string url;
  std::string session;
};

// A message of depth d is d opening and d closing brackets, so it weighs 2d bytes: 200,000 for the
// second case and 2,000,000 for the third. Each has to fit the default size limit for its kind of
// peer, or the connection would be closed for size before nesting is judged.
TEST_F(BackendSocketServerLimitsTest, DeeplyNestedMessagesAreRefusedAndTheServerServesOn) {
  start();
  const struct {
    const char* name;
    bool signIn;
    std::size_t depth;
  } cases[] = {
      {"a stranger, just past the bound", false, kMaxJsonDepth + 1},
      {"a stranger, as deep as its size allows", false, 100'000},
      {"a signed-in peer, far deeper", true, 1'000'000},
  };
  for (const auto& c : cases) {
    LimitsPeer peer(url);
    if (c.signIn) {
      // Signing in first makes the connection a signed-in one, since the nested message carries no
      // session of its own.
      ASSERT_EQ(codeOf(peer.ask(signedIn({{"op", "getDocument"}, {"path", kLimitsNote}}))),
                "(answered)");
    }
    peer.sendText(std::string(c.depth, '[') + std::string(c.depth, ']'));
    // The nested message has no id, so ask() could not match its answer; any error will do,
    // because nothing earlier on this peer failed.
    const auto refused = peer.awaitMessage([](const Value& m) { return m.contains("error"); });
    EXPECT_EQ(codeOf(refused), "invalid-argument") << c.name;
    // A new connection is used, which shows that the server as a whole still serves, not just the
    // peer that was refused.
    EXPECT_EQ(codeOf(LimitsPeer(url).ask({{"op", "resumeSession"}, {"token", session}})),
              "(answered)")
        << c.name;
  }
}

TEST_F(BackendSocketServerLimitsTest, AStrangerMaySendLittleWhileASignedInPeerMaySendMuch) {
  BackendSocketServerLimits limits;
  limits.maximumUnauthenticatedMessageBytes = 64 * 1024;
  start(limits);
  const std::string padding(256 * 1024, 'x');

  LimitsPeer stranger(url);
  // The padding alone is 256 KiB against a bound of 64 KiB. sendText() is used rather than ask()
  // because a close is expected, not an answer.
  stranger.sendText(Value{{"op", "getDocument"}, {"path", kLimitsNote}, {"pad", padding}}.dump());
  EXPECT_TRUE(spinUntil([&] { return stranger.closed(); }));
  EXPECT_EQ(stranger.socket().closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);

  LimitsPeer member(url);
  // This small message fits the stranger's bound and signs the connection in, so the padded
  // request that follows is measured by the larger one.
  ASSERT_EQ(codeOf(member.ask({{"op", "resumeSession"}, {"token", session}})), "(answered)");
  EXPECT_EQ(codeOf(member.ask(
                signedIn({{"op", "getDocument"}, {"path", kLimitsNote}, {"pad", padding}}))),
            "(answered)");
  EXPECT_TRUE(member.connected());
}

TEST_F(BackendSocketServerLimitsTest, EachKindOfOpenResourceIsCappedPerConnection) {
  BackendSocketServerLimits limits;
  limits.maximumUploadsPerConnection = 2;
  limits.maximumWatchesPerConnection = 2;
  limits.maximumRealtimeConnectionsPerConnection = 2;
  start(limits);
  std::int64_t watch = 0;
  const struct {
    const char* name;
    // The request is built anew for every call, so the watches are numbered 1, 2 and 3. With a
    // repeated number, ask() would take an earlier answer for the refusal.
    std::function<Value()> request;
  } cases[] = {
      {"uploads",
       [&] {
         return signedIn({{"op", "beginUpload"},
                          {"path", kLimitsObject},
                          {"metadata", wire::encode(UploadMetadata{"text/plain", {}})}});
       }},
      {"watches", [&] { return watchNote(++watch); }},
      {"realtime connections", [&] { return Value{{"op", "realtimeConnect"}}; }},
  };
  for (const auto& c : cases) {
    // The caps count per connection, so each case starts on a new peer with nothing open.
    LimitsPeer peer(url);
    for (int i = 0; i < 2; ++i) {
      const auto answer = peer.ask(c.request());
      EXPECT_TRUE(answer && !answer->contains("error")) << c.name << ": " << codeOf(answer);
    }
    // With a cap of 2, the third request is refused, but the connection and what it already holds
    // stay open.
    EXPECT_EQ(codeOf(peer.ask(c.request())), "resource-exhausted") << c.name;
    EXPECT_TRUE(peer.connected()) << c.name;
  }
}

TEST_F(BackendSocketServerLimitsTest, ConnectionsPastTheCapAreClosedAsExhausted) {
  BackendSocketServerLimits limits;
  limits.maximumConnections = 2;
  start(limits);
  LimitsPeer first(url);
  LimitsPeer second(url);
  // The server may count a connection slightly after the client sees it open. Waiting for 2 makes
  // sure that the third peer is the one past the cap.
  ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == 2; }));
  LimitsPeer third(url);
  EXPECT_TRUE(spinUntil([&] { return third.closed(); }));
  // A close reason can be read because the refusal arrives as a WebSocket close, not as a dropped
  // TCP connection.
  EXPECT_EQ(third.socket().closeReason(), QStringLiteral("resource-exhausted"));
  EXPECT_EQ(codeOf(first.ask({{"op", "resumeSession"}, {"token", session}})), "(answered)");
}

TEST_F(BackendSocketServerLimitsTest, APeerThatNeverReadsLosesItsConnectionPastTheUnsentBound) {
  BackendSocketServerLimits limits;
  limits.maximumUnsentBytes = 512 * 1024;
  start(limits);
  writeNote("first");
  auto peer = stalledSocket(server->port(), kUpgradeHead);
  // The loop below stops when no connection is left, so the peer has to be counted first;
  // otherwise the loop would end before its first write.
  ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == 1; }));
  peer->write(clientTextFrame(watchNote(1).dump()));

  // Updates pile up for the peer; the server ends it rather than keep them.
  const std::string text(64 * 1024, 'u');
  std::int64_t mostUnsent = 0;
  // The kernel's buffers swallow part of the updates before any count as unsent, so the loop
  // allows far more than the bound: 400 writes of 64 KiB are 25 MiB against 512 KiB.
  for (int i = 0; i < 400 && server->connectionCount() > 0; ++i) {
    writeNote(text + std::to_string(i));
    // The condition is never true, so this runs the event loop for the full 2 ms and lets the
    // server send or drop before the next sample.
    spinUntil([] { return false; }, 2ms);
    mostUnsent = std::max(mostUnsent, server->unsentBytes());
  }
  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_LE(mostUnsent, limits.maximumUnsentBytes);
  // Everyone else is served on.
  LimitsPeer other(url);
  EXPECT_EQ(codeOf(other.ask({{"op", "resumeSession"}, {"token", session}})), "(answered)");
}

// Six slow clients of one account: together they hold no more unsent bytes than the account's
// bound, and the server ends them rather than hold more.
TEST_F(BackendSocketServerLimitsTest, SlowReadersOfOneAccountShareOneUnsentBound) {
  BackendSocketServerLimits limits;
  limits.maximumUnsentBytes = 512 * 1024;
  // Six peers at 512 KiB each could hold 3 MiB while every one keeps its own bound, so a total
  // within 1 MiB needs the shared bound. Each write adds about 384 KiB across the six watches, so
  // without the kernel's buffers the third would already pass it.
  limits.maximumUnsentBytesPerAccount = 1024 * 1024;
  start(limits);
  writeNote("first");
  std::vector<std::unique_ptr<QTcpSocket>> peers;
  for (std::size_t i = 1; i <= 6; ++i) {
    peers.push_back(stalledSocket(server->port(), kUpgradeHead));
    ASSERT_TRUE(spinUntil([&] { return server->connectionCount() == i; }));
    // Every peer can use watch number 1, since each has a connection of its own.
    peers.back()->write(clientTextFrame(watchNote(1).dump()));
  }

  const std::string text(64 * 1024, 'u');
  std::int64_t mostUnsent = 0;
  for (int i = 0; i < 400 && server->connectionCount() > 0; ++i) {
    writeNote(text + std::to_string(i));
    spinUntil([] { return false; }, 2ms);
    mostUnsent = std::max(mostUnsent, server->unsentBytes());
  }
  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_LE(mostUnsent, limits.maximumUnsentBytesPerAccount);
  LimitsPeer other(url);
  EXPECT_EQ(codeOf(other.ask({{"op", "resumeSession"}, {"token", session}})), "(answered)");
}

TEST_F(BackendSocketServerLimitsTest, DownloadsStreamAsThePeerReadsAndEndWhenItStops) {
  start();
  const std::string bytes(8 << 20, 'b');
  backend->storage()->putTrusted(kLimitsObject, bytes, {"image/png", {}});
  const std::string address = backend->storage()->downloadUrl(kLimitsObject, "alice");
  // The request line of the raw socket below takes a path, not the full address.
  const std::string target = QUrl(QString::fromStdString(address)).path().toStdString();

  // A reader gets every byte.
  const std::string whole = test::loopbackHttpGet(address);
  EXPECT_EQ(test::httpBody(whole), bytes);

  // One that stops reading makes the server hold a chunk or so, and loses the download.
  auto stalled = stalledSocket(server->port(), QByteArray::fromStdString(
                                                   "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(spinUntil([&] { return server->downloadCount() == 1; }));
  spinUntil([] { return false; }, 300ms);
  // The object is 8 MiB. Had the server queued all of it for the stalled reader, far more than 1
  // MiB would be unsent after these 300 ms.
  EXPECT_LE(server->unsentBytes(), 1 << 20);
  // Real time has passed but the server's clock has not moved, so the idle limit cannot have
  // struck yet.
  EXPECT_EQ(server->downloadCount(), 1u);
  // start() was called with default limits, so a default-made limits object gives the idle time in
  // force. The count is checked without spinning, so the download has to end within advance()
  // itself.
  clock.advance(std::chrono::seconds(BackendSocketServerLimits().downloadIdleSeconds + 1));
  EXPECT_EQ(server->downloadCount(), 0u);
}

// The types cover a plain image, an image type with a parameter, a page, an SVG and no type at
// all. SVG is an image type but can carry script, so it is expected as an attachment like HTML.
TEST_F(BackendSocketServerLimitsTest, ObjectsAreServedUnsniffedAndAsAttachmentsUnlessImages) {
  start();
  const struct {
    const char* contentType;
    bool attachment;
  } cases[] = {
      {"image/png", false},
      {"image/jpeg; charset=binary", false},
      {"text/html", true},
      {"image/svg+xml", true},
      {"", true},
  };
  for (const auto& c : cases) {
    backend->storage()->putTrusted(kLimitsObject, "<b>hi</b>", {c.contentType, {}});
    const std::string response =
        test::loopbackHttpGet(backend->storage()->downloadUrl(kLimitsObject, "alice"));
    // The cut falls before the blank line, so the last header has no line end left. The searches
    // below include the line ends on both sides, so they match a whole header line, and one in
    // last place would not be found.
    const std::string head = response.substr(0, response.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos)
        << c.contentType;
    // Comparing two booleans checks both ways: the header has to be there for attachments and
    // absent for the others.
    EXPECT_EQ(head.find("\r\nContent-Disposition: attachment\r\n") != std::string::npos,
              c.attachment)
        << c.contentType << "\n"
        << head;
    EXPECT_EQ(test::httpBody(response), "<b>hi</b>") << c.contentType;
  }
}

// The first and last allowed instants are taken, and one microsecond beyond either is refused, so
// the range includes both ends. The smallest and largest 64-bit values check that extreme input is
// refused as well, rather than overflowing on the way.
TEST(WireCodecTimesTest, TimesOutsideYearsOneTo9999AreRefusedWhereDecoded) {
  const struct {
    std::int64_t us;
    bool taken;
  } cases[] = {
      {kEarliestCivilInstant.microsecondsSinceEpoch(), true},
      {kLatestCivilInstant.microsecondsSinceEpoch(), true},
      {kEarliestCivilInstant.microsecondsSinceEpoch() - 1, false},
      {kLatestCivilInstant.microsecondsSinceEpoch() + 1, false},
      {std::numeric_limits<std::int64_t>::min(), false},
      {std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases) {
    const Value encoded{{"$time", c.us}};
    if (c.taken) {
      // The accepted value has to come back to the exact microsecond, so rounding or clamping at
      // the ends would fail here.
      EXPECT_EQ(wire::decodeValue(encoded).asTimestamp().microsecondsSinceEpoch(), c.us);
    } else {
      EXPECT_THAT([&] { wire::decodeValue(encoded); }, test::ThrowsCode("invalid-argument"))
          << c.us;
    }
  }
}

}  // namespace
}  // namespace trevix
