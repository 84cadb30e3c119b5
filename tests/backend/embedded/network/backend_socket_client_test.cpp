// The socket client against a scripted server: what a server may send cannot take the client
// down, a server that cannot be reached is said so at once, and one that went away is said so
// within the connection wait.

#include "backend/embedded/network/backend_socket_client.h"
#include "backend/api/callable_error.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "base/value.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <chrono>
#include <memory>
#include <string>

namespace trevix {
namespace {

// Answers each request with its own op as the result, after first answering it with `before`
// (its text around the request's id).
class ScriptedBackendServer {
 public:
  explicit ScriptedBackendServer(std::string before, std::uint16_t port = 0)
      : m_before(std::move(before)) {
    m_server.listen(QHostAddress::LocalHost, port);
    QObject::connect(&m_server, &QWebSocketServer::newConnection, &m_server, [this] {
      QWebSocket* socket = m_server.nextPendingConnection();
      socket->setParent(&m_server);
      QObject::connect(
          socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString& text) {
            const Value request = parseJson(text.toStdString());
            if (!request.contains("id")) return;
            socket->sendTextMessage(QString::fromStdString("{\"id\":" + request["id"].dump() +
                                                           ",\"result\":" + m_before + "}"));
            const Value answer{{"id", request["id"]}, {"result", request["op"]}};
            socket->sendTextMessage(QString::fromStdString(answer.dump()));
          });
    });
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  std::uint16_t port() const { return m_server.serverPort(); }

 private:
  std::string m_before;
  QWebSocketServer m_server{QStringLiteral("scripted"), QWebSocketServer::NonSecureMode};
};

TEST(BackendSocketClientTest, AnAnswerNestedPastTheBoundIsDroppedAndTheNextAnswerServes) {
  constexpr std::size_t kDepth = 200'000;
  ScriptedBackendServer server(std::string(kDepth, '[') + std::string(kDepth, ']'));
  SystemClock clock;
  const auto client = BackendSocketClient::create(server.url(), clock);
  EXPECT_EQ(test::runTask(client->request("echo", Value::object(), {})), Value("echo"));
  EXPECT_TRUE(client->isConnected());
}

// A port that was just free: nothing listens there.
std::uint16_t closedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const std::uint16_t port = probe.serverPort();
  probe.close();
  return port;
}

// A server that speaks no TLS and no WebSocket: it answers whatever arrives as a plain web
// server would refuse it, and hangs up.
class PlainTcpServer {
 public:
  PlainTcpServer() {
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
      QTcpSocket* socket = m_server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
        socket->readAll();
        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        socket->disconnectFromHost();
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
  }
  std::uint16_t port() const { return m_server.serverPort(); }

 private:
  QTcpServer m_server;
};

// The client's clock never moves: a request that waited for its time-out would never end.
TEST(BackendSocketClientTest, AServerThatCannotBeReachedFailsTheFirstRequestsUnavailableAtOnce) {
  PlainTcpServer plain;
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"a closed port", "ws://127.0.0.1:" + std::to_string(closedPort())},
      {"a secure address of a plain server", "wss://127.0.0.1:" + std::to_string(plain.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const auto client = BackendSocketClient::create(c.url, clock);
    EXPECT_THAT(client->request("echo", Value::object(), {}, /*callable=*/true),
                test::FailsWithCode<CallableError>("unavailable",
                                                   ::testing::HasSubstr("cannot be reached")));
    EXPECT_THAT(client->request("echo", Value::object(), {}), test::FailsWithCode("unavailable"));
    EXPECT_FALSE(client->isConnected());
  }
}

// Reached once, then gone: a request made while the server is away fails "unavailable" once it
// waited the connection wait, not its own minute; with the server back, requests are answered.
TEST(BackendSocketClientTest, AServerGoneAfterFirstContactFailsRequestsWithinTheConnectionWait) {
  using namespace std::chrono_literals;
  ManualClock clock;
  auto server = std::make_unique<ScriptedBackendServer>("\"echo\"");
  const std::uint16_t port = server->port();
  const BackendSocketClientOptions options;
  const auto client = BackendSocketClient::create(server->url(), clock, options);
  EXPECT_EQ(test::runTask(client->request("echo", Value::object(), {})), Value("echo"));

  server.reset();
  ASSERT_TRUE(test::spinUntil([&] { return !client->isConnected(); }));
  Future<Value> call = toFuture(client->request("echo", Value::object(), {}, /*callable=*/true));
  Future<Value> read = toFuture(client->request("echo", Value::object(), {}));
  clock.advance(options.connectionWait - 1s);
  test::spinUntil([] { return false; }, 100ms);
  EXPECT_FALSE(call.isDone());
  clock.advance(1s);
  ASSERT_TRUE(test::spinUntil([&] { return call.isDone() && read.isDone(); }));
  EXPECT_THAT([&] { (void)call.result(); },
              test::ThrowsCode<CallableError>("unavailable", ::testing::HasSubstr("in time")));
  EXPECT_THAT([&] { (void)read.result(); }, test::ThrowsCode("unavailable"));

  ScriptedBackendServer back("\"echo\"", port);
  ASSERT_EQ(back.port(), port);
  ASSERT_TRUE(test::spinUntil(
      [&] {
        clock.advance(1s);
        return client->isConnected();
      },
      30s));
  EXPECT_EQ(test::runTask(client->request("echo", Value::object(), {})), Value("echo"));
}

}  // namespace
}  // namespace trevix
