// The socket client against a scripted server: what a server may send cannot take the client
// down.

#include "backend/embedded/network/backend_socket_client.h"
#include "base/clock.h"
#include "base/value.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QtNetwork/QHostAddress>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <memory>
#include <string>

namespace trevix {
namespace {

// Answers each request with its own op as the result, after first answering it with `before`
// (its text around the request's id).
class ScriptedBackendServer {
 public:
  explicit ScriptedBackendServer(std::string before) : m_before(std::move(before)) {
    m_server.listen(QHostAddress::LocalHost, 0);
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

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_server.serverPort()); }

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

}  // namespace
}  // namespace trevix
