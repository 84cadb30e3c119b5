#pragma once

// The server end of a WebSocket on a connection that HttpServerExchange::upgrade() answered:
// messages in and out (fragments joined, control frames answered), the closing handshake, and a
// cap on a message's size (1009 beyond it). No extension is negotiated.
//
// Lifetime: held by std::shared_ptr; owns its socket, which goes with it. Runs on the loop of
// the server that made it. Messages are delivered from the socket's signals; onClosed runs once,
// from them or from inside close() and abort(), after which nothing is delivered.

#include <QtCore/QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QTcpSocket;

namespace trevix {

class ServerWebSocket : public std::enable_shared_from_this<ServerWebSocket> {
 public:
  static constexpr std::size_t kMaxMessageBytes = 64u * 1024u * 1024u;

  struct Message {
    bool binary = false;
    QByteArray data;
  };
  // The close code (1005 when the peer sent none, 1006 when the connection dropped) and reason.
  struct Closed {
    int code = 1005;
    std::string reason;
  };

  // Takes over `socket` (reparented) and the bytes already read past the handshake.
  ServerWebSocket(QTcpSocket* socket, QByteArray pending);
  ~ServerWebSocket();
  ServerWebSocket(const ServerWebSocket&) = delete;
  ServerWebSocket& operator=(const ServerWebSocket&) = delete;

  // Delivery begins with the next turn of the loop.
  void start(std::function<void(Message)> onMessage, std::function<void(Closed)> onClosed);

  bool isOpen() const;
  void send(const Message& message);
  // Sends a close frame (a code that may not be sent becomes 1000) and ends the connection once
  // it is written; onClosed reports the code.
  void close(int code = 1000, const std::string& reason = {});
  // Drops the connection at once.
  void abort();

 private:
  void readFrames();
  void writeFrame(std::uint8_t opcode, const QByteArray& payload);
  void finish(Closed closed);

  QTcpSocket* m_socket;
  QByteArray m_buffer;
  QByteArray m_fragments;
  bool m_fragmentsBinary = false;
  bool m_inMessage = false;
  bool m_closing = false;
  bool m_finished = false;
  std::function<void(Message)> m_onMessage;
  std::function<void(Closed)> m_onClosed;
};

}  // namespace trevix
