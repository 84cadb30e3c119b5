#pragma once

// A loopback HTTP/1.1 server that answers each request with the next scripted response (or, once
// the script is empty, its responder's answer) and keeps what it received. One request per
// connection ("connection: close").

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class ScriptedHttpServer {
 public:
  struct Reply {
    int status = 200;
    QByteArray body;
    // Send only this many body bytes while announcing the whole length, then go silent.
    std::optional<qsizetype> stallAfter;
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // sent after the fixed ones
    bool announceLength = true;  // without: the body ends when the connection closes
    bool hangUpAfterStall = false;
    bool silent = false;  // read the request, never answer
  };
  struct Request {
    QByteArray method;
    QByteArray target;                         // path and query as sent
    std::map<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
  };

  ScriptedHttpServer() {
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { accept(); });
  }

  std::string address() const {
    return "http://127.0.0.1:" + std::to_string(m_server.serverPort());
  }
  void script(Reply reply) { m_replies.push_back(std::move(reply)); }
  // Answers what the script does not: a peer that computes its replies.
  void respondWith(std::function<Reply(const Request&)> responder) {
    m_responder = std::move(responder);
  }
  const std::vector<Request>& requests() const { return m_requests; }
  // Requests that found the script empty get a 599 and count here.
  int unscripted() const { return m_unscripted; }

 private:
  void accept() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
      auto* buffer = new QByteArray;
      QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
        delete buffer;
        socket->deleteLater();
      });
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        Request request;
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
          const qsizetype colon = lines[i].indexOf(':');
          if (colon > 0) {
            request.headers[lines[i].left(colon).trimmed().toLower()] =
                lines[i].mid(colon + 1).trimmed();
          }
        }
        const qsizetype length = request.headers["content-length"].toLongLong();
        if (buffer->size() < end + 4 + length) return;
        request.body = buffer->mid(end + 4, length);
        buffer->clear();
        m_requests.push_back(request);
        respond(socket);
      });
    }
  }

  void respond(QTcpSocket* socket) {
    Reply reply{.status = 599, .body = {}, .stallAfter = std::nullopt};
    if (m_replies.empty() && m_responder) {
      reply = m_responder(m_requests.back());
    } else if (m_replies.empty()) {
      ++m_unscripted;
    } else {
      reply = m_replies.front();
      m_replies.pop_front();
    }
    if (reply.silent) return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n" +
                      "content-type: application/json; charset=utf-8\r\n";
    if (reply.announceLength) {
      head += "content-length: " + QByteArray::number(reply.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "connection: close\r\n\r\n";
    socket->write(head);
    if (reply.stallAfter) {
      socket->write(reply.body.left(*reply.stallAfter));
      if (reply.hangUpAfterStall) socket->disconnectFromHost();
      return;
    }
    socket->write(reply.body);
    socket->disconnectFromHost();
  }

  QTcpServer m_server;
  std::deque<Reply> m_replies;
  std::function<Reply(const Request&)> m_responder;
  std::vector<Request> m_requests;
  int m_unscripted = 0;
};

}  // namespace trevix::test
