/*
 * Runs the Codex client against a WebSocket server in the same process, so the handshake, size
 * limits, close codes and address checks go through real sockets. A test hands an address to
 * connectTo, which builds the client, then runs client tasks and reads what the server recorded.
 * The server's handlers run on the test's event loop, so it can answer only while events are being
 * processed. Two tests give the client an address that is not the server's.
 */
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/codex_test_fixture.h"
#include "support/error_matchers.h"

#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

// An app-server on the loopback that answers the handshake, threads and turns, refuses messages
// over the client's 16 MiB limit as the real transport would, and can close the connection.
class LoopbackAppServer {
 public:
  LoopbackAppServer() : m_server(QStringLiteral("stand-in"), QWebSocketServer::NonSecureMode) {
    // Port 0 lets the system pick a free port, which url() reads back, so parallel test runs do
    // not collide.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QWebSocketServer::newConnection, &m_server, [this] {
      // One signal may stand for several waiting connections, so the loop drains them until it
      // gets null.
      while (QWebSocket* socket = m_server.nextPendingConnection()) {
        // A message can be split over several frames, so the limit is set for the whole message
        // and for the single frame.
        socket->setMaxAllowedIncomingMessageSize(agent_vendor::kCodexWebSocketMessageLimit);
        socket->setMaxAllowedIncomingFrameSize(agent_vendor::kCodexWebSocketMessageLimit);
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [this, socket](const QString& text) { answer(socket, text); });
        // The server is the socket's parent and would keep it until its own destruction. Deletion
        // is deferred because the socket is still emitting this signal.
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_server.serverPort()); }

  // Grows in step with sizes: the same index in both describes the same message, notifications
  // included.
  std::vector<std::string> methods;
  std::vector<qsizetype> sizes;
  std::optional<int> closeOn;  // close with this code when a "model/list" arrives

 private:
  void answer(QWebSocket* socket, const QString& text) {
    const Value message = parseJson(text.toStdString());
    const std::string method = message.value("method", std::string());
    methods.push_back(method);
    sizes.push_back(text.size());
    // A JSON-RPC notification such as "initialized" has no id and must get no response, but it has
    // been recorded above.
    if (!message.contains("id")) return;
    Value result = Value::object();
    // The request is recorded and then left unanswered, so it is still pending in the client when
    // the connection closes.
    if (method == "model/list" && closeOn) {
      socket->close(static_cast<QWebSocketProtocol::CloseCode>(*closeOn));
      return;
    }
    if (method == "model/list") result["data"] = Value::array({Value{{"id", "gpt-5.6-terra"}}});
    if (method == "thread/start") result["thread"] = Value{{"id", "th-1"}};
    if (method == "turn/start") result["turn"] = Value{{"id", "turn-1"}};
    // Binary, as some servers send it: the client reads it as one UTF-8 line.
    const std::string reply = toJson(Value{{"id", message["id"]}, {"result", result}});
    socket->sendBinaryMessage(QByteArray::fromStdString(reply));
  }

  QWebSocketServer m_server;
};

class CodexWebSocketTest : public test::CodexClientTest {
 protected:
  void connectTo(const std::string& url) {
    script(Value::array());
    CodexAppServerClientSettings s = settings();
    s.remoteServerUrl = url;
    createClient(std::move(s));
  }
  // A member of the derived fixture, so it starts empty for each test and is destroyed before the
  // base fixture's members.
  LoopbackAppServer server;
};

TEST_F(CodexWebSocketTest, SpeaksJsonRpcToAServerOnTheLoopback) {
  // The padding checks that blanks around an address do not matter.
  connectTo("  " + server.url() + "  ");
  EXPECT_TRUE(client->usesRemoteServer());
  EXPECT_TRUE(client->sharesLocalFiles());
  const auto models = run(client->listModels());
  ASSERT_EQ(models.size(), 1u);
  // Only listModels was called: the client sent the handshake by itself, ahead of the request.
  EXPECT_EQ(server.methods, (std::vector<std::string>{"initialize", "initialized", "model/list"}));
  EXPECT_TRUE(logged("argv").empty());  // no local process
}

TEST_F(CodexWebSocketTest, ARequestOverTheFrameCapIsRefusedBeforeItIsSent) {
  connectTo(server.url());
  AgentThreadStart start;
  start.sandbox = "read-only";
  start.workingDirectory = "/w";
  EXPECT_EQ(run(client->startThread(std::move(start))), "th-1");
  // The prefix adds 22 characters to the given size. A payload of exactly the limit is therefore
  // already too large, while limit minus 4096 leaves 4074 bytes for the JSON around it.
  const auto image = [](std::size_t bytes) {
    return "data:image/png;base64," + std::string(bytes, 'A');
  };
  AgentTurnStart tooLarge;
  tooLarge.threadId = "th-1";
  tooLarge.images = {image(agent_vendor::kCodexWebSocketMessageLimit)};
  // Framing 16 MiB under the sanitizers takes seconds, and far longer on a loaded machine: the
  // bound only guards against a hang.
  constexpr std::chrono::minutes kLargeFrameBound(3);
  EXPECT_THAT([&] { test::runTask(client->startTurn(std::move(tooLarge)), kLargeFrameBound); },
              test::ThrowsCode<AgentStateError>(
                  ::testing::_,
                  "The provider request is too large to send. Image attachments must use files on "
                  "the connected Mac."));
  AgentTurnStart fits;
  fits.threadId = "th-1";
  fits.images = {image(agent_vendor::kCodexWebSocketMessageLimit - 4096)};
  test::runTask(client->startTurn(std::move(fits)), kLargeFrameBound);
  // One, although two turns were started: the oversized one never reached the server.
  ASSERT_EQ(std::count(server.methods.begin(), server.methods.end(), "turn/start"), 1);
  EXPECT_GT(server.sizes.back(), agent_vendor::kCodexWebSocketMessageLimit - 4096);
  EXPECT_TRUE(client->isConnected());
}

TEST_F(CodexWebSocketTest, AServerThatClosesFailsPendingRequestsWithItsCloseCode) {
  // 4000 lies in the range that the WebSocket standard leaves to applications.
  server.closeOn = 4000;
  connectTo(server.url());
  EXPECT_THAT(
      [&] { run(client->listModels()); },
      test::ThrowsCode<AgentConnectionException>(
          ::testing::_,
          "The AI provider connection was interrupted: Codex app-server WebSocket closed with "
          "code 4000."));
  const auto exited = eventsNamed("process/exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].params, (Value{{"exitRivu", 4000}}));
  EXPECT_FALSE(client->isConnected());
  // The same client, now disconnected, must connect again by itself for the next request.
  server.closeOn.reset();
  EXPECT_EQ(run(client->listModels()).size(), 1u);
}

TEST_F(CodexWebSocketTest, APlainAddressOffThisMachineIsRefusedWithoutFallingBack) {
  connectTo("ws://app-server.example.com:4500");
  EXPECT_FALSE(client->sharesLocalFiles());
  EXPECT_THAT(
      [&] { runAcrossRetries(client->initialize()); },
      test::ThrowsCode<AgentConnectionException>(
          ::testing::_,
          "The AI provider connection was interrupted: The Codex app-server address must use "
          "wss:// unless it is on this Mac."));
  EXPECT_FALSE(client->isExecFallbackActive());
  EXPECT_EQ(diagnostics.size(), 3u);
  EXPECT_TRUE(eventsNamed("transport/fallback").empty());
}

TEST_F(CodexWebSocketTest, ABlankAddressMeansALocalProcess) {
  connectTo("   ");
  EXPECT_FALSE(client->usesRemoteServer());
  run(client->initialize());
  EXPECT_EQ(logged("argv").size(), 1u);
  // The loopback server was listening all along, yet nothing contacted it.
  EXPECT_TRUE(server.methods.empty());
}

}  // namespace
}  // namespace trevix
