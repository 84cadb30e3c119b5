#pragma once

// A WebSocket upstream written for the tests: it speaks the subprotocol "chat.v2" when offered,
// answers a text with "echo:" and the text, a binary message with the message twice, and keeps
// the origin each connection named.

#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <string>
#include <vector>

namespace trevix::test {

class WebSocketEcho {
 public:
  WebSocketEcho() : m_server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode) {
    m_server.setSupportedSubprotocols({QStringLiteral("chat.v2")});
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QWebSocketServer::newConnection, &m_server, [this] {
      while (QWebSocket* socket = m_server.nextPendingConnection()) {
        origins.push_back(socket->origin().toStdString());
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [socket](const QString& text) {
                           socket->sendTextMessage(QStringLiteral("echo:") + text);
                         });
        QObject::connect(
            socket, &QWebSocket::binaryMessageReceived, socket,
            [socket](const QByteArray& data) { socket->sendBinaryMessage(data + data); });
        ++m_open;
        QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
          --m_open;
          socket->deleteLater();
        });
      }
    });
  }
  std::string address() const {
    return "http://127.0.0.1:" + std::to_string(m_server.serverPort());
  }
  // Connections not yet ended.
  int open() const { return m_open; }
  std::vector<std::string> origins;

 private:
  QWebSocketServer m_server;
  int m_open = 0;
};

}  // namespace trevix::test
