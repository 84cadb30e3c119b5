/*
 * Speaks the server side of WebSocket framing over a TCP socket. Incoming bytes collect in
 * m_buffer; readFrames() cuts whole frames from it, unmasks them, joins fragments in m_fragments
 * and hands finished messages to the callback, while writeFrame() builds the outgoing frames.
 * close(), abort(), a peer's close frame and a lost connection all end in finish(), which reports
 * once. The object must already be held by a shared_ptr when start() is called, since the signal
 * handlers lock a weak reference to it.
 */
#include "preview/gateway/server_web_socket.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtNetwork/QTcpSocket>

#include <utility>

namespace trevix {

namespace {

// The values are the wire opcodes. Those from closeFrame upwards are control frames, and
// readFrames() relies on that order.
enum Opcode : std::uint8_t {
  continuationFrame = 0x0,
  textFrame = 0x1,
  binaryFrame = 0x2,
  closeFrame = 0x8,
  pingFrame = 0x9,
  pongFrame = 0xA,
};

constexpr int kProtocolError = 1002;
constexpr int kTooBig = 1009;
// This code and the next are only reported to onClosed; isSendableCloseCode() refuses both, so
// close() does not send them.
constexpr int kNoStatus = 1005;
constexpr int kDropped = 1006;

// Codes an endpoint may put in a close frame (RFC 6455 section 7.4).
bool isSendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

ServerWebSocket::ServerWebSocket(QTcpSocket* socket, QByteArray pending)
    : m_socket(socket), m_buffer(std::move(pending)) {
  // Without a parent the socket cannot be deleted by its former owner; the destructor here
  // disposes of it.
  m_socket->setParent(nullptr);
}

ServerWebSocket::~ServerWebSocket() {
  // Signals are cut first so that abort() reaches no handler. Deletion is deferred because this
  // destructor may run inside one of the socket's own signals.
  m_socket->disconnect();
  m_socket->abort();
  m_socket->deleteLater();
}

void ServerWebSocket::start(std::function<void(Message)> onMessage,
                            std::function<void(Closed)> onClosed) {
  m_onMessage = std::move(onMessage);
  m_onClosed = std::move(onClosed);
  const std::weak_ptr<ServerWebSocket> weak = weak_from_this();
  QObject::connect(m_socket, &QTcpSocket::readyRead, m_socket, [weak] {
    if (const auto self = weak.lock()) self->readFrames();
  });
  QObject::connect(m_socket, &QTcpSocket::disconnected, m_socket, [weak] {
    if (const auto self = weak.lock()) self->finish({.code = kDropped, .reason = {}});
  });
  // The bytes that came with the handshake are read on the next turn, like later ones.
  QMetaObject::invokeMethod(
      m_socket,
      [weak] {
        if (const auto self = weak.lock()) self->readFrames();
      },
      Qt::QueuedConnection);
}

bool ServerWebSocket::isOpen() const {
  return !m_finished && !m_closing && m_socket->state() == QAbstractSocket::ConnectedState;
}

void ServerWebSocket::send(const Message& message) {
  if (!isOpen()) return;
  writeFrame(message.binary ? binaryFrame : textFrame, message.data);
}

void ServerWebSocket::close(int code, const std::string& reason) {
  if (m_finished || m_closing) return;
  m_closing = true;
  // Replaced before the payload is built, so the peer and onClosed see the same code.
  if (!isSendableCloseCode(code)) code = 1000;
  QByteArray payload;
  // The code goes out high byte first: 1000 is 0x03E8, sent as 03 E8.
  payload.append(static_cast<char>((code >> 8) & 0xFF));
  payload.append(static_cast<char>(code & 0xFF));
  // A control frame carries at most 125 bytes, and the code takes two of them. onClosed still
  // receives the whole reason.
  payload.append(QByteArray::fromStdString(reason).left(123));
  writeFrame(closeFrame, payload);
  m_socket->disconnectFromHost();
  finish({.code = code, .reason = reason});
}

void ServerWebSocket::abort() {
  if (m_finished) return;
  // This can raise the disconnected signal from within the call; finish() ignores whichever report
  // comes second.
  m_socket->abort();
  finish({.code = kDropped, .reason = {}});
}

// Writes one unfragmented, unmasked frame with the shortest length form: 100 fits in the second
// byte, 200 becomes 126 00 C8, and 70000 becomes 127 followed by 00 00 00 00 00 01 11 70.
void ServerWebSocket::writeFrame(std::uint8_t opcode, const QByteArray& payload) {
  QByteArray frame;
  frame.append(static_cast<char>(0x80 | opcode));
  const auto size = static_cast<std::uint64_t>(payload.size());
  if (size < 126) {
    frame.append(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    frame.append(static_cast<char>(126));
    frame.append(static_cast<char>((size >> 8) & 0xFF));
    frame.append(static_cast<char>(size & 0xFF));
  } else {
    frame.append(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.append(static_cast<char>((size >> shift) & 0xFF));
    }
  }
  frame.append(payload);
  m_socket->write(frame);
}

// Frames from a browser are masked; a fault closes with 1002, an oversized message with 1009.
void ServerWebSocket::readFrames() {
  // A callback may drop the last other reference: this lives to the end of the call.
  const std::shared_ptr<ServerWebSocket> self = shared_from_this();
  m_buffer.append(m_socket->readAll());
  while (!m_finished && !m_closing) {
    // Nothing is removed from the buffer until a frame is complete, so each early return just
    // waits for more bytes and the header is parsed again next time.
    if (m_buffer.size() < 2) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_buffer.constData());
    const bool fin = (bytes[0] & 0x80) != 0;
    const std::uint8_t opcode = bytes[0] & 0x0F;
    const bool masked = (bytes[1] & 0x80) != 0;
    std::uint64_t length = bytes[1] & 0x7F;
    qsizetype offset = 2;
    if (length == 126) {
      if (m_buffer.size() < 4) return;
      length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
      offset = 4;
    } else if (length == 127) {
      if (m_buffer.size() < 10) return;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
      offset = 10;
    }
    const bool control = opcode >= closeFrame;
    // The three reserved bits must be clear as no extension is negotiated, and control frames may
    // be neither fragmented nor longer than 125 bytes.
    if ((bytes[0] & 0x70) != 0 || !masked || (control && (!fin || length > 125))) {
      close(kProtocolError);
      return;
    }
    // Checked from the header, before the payload is awaited. The length is tested alone first, so
    // the sum with the fragments cannot overflow; a message of exactly 64 MiB passes.
    if (length > kMaxMessageBytes ||
        static_cast<std::uint64_t>(m_fragments.size()) + length > kMaxMessageBytes) {
      close(kTooBig);
      return;
    }
    // A masked 5-byte message needs 2 + 4 + 5 = 11 bytes in the buffer.
    if (m_buffer.size() < offset + 4 + static_cast<qsizetype>(length)) return;
    const unsigned char* mask = bytes + offset;
    QByteArray payload = m_buffer.mid(offset + 4, static_cast<qsizetype>(length));
    for (qsizetype i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]);
    }
    // Must follow the unmasking, because mask points into this buffer.
    m_buffer.remove(0, offset + 4 + static_cast<qsizetype>(length));

    switch (opcode) {
      case pingFrame:
        writeFrame(pongFrame, payload);
        break;
      case pongFrame:
        break;
      case closeFrame: {
        // An empty close frame keeps 1005 and is answered with an empty one.
        Closed closed{.code = kNoStatus, .reason = {}};
        if (payload.size() >= 2) {
          closed.code = (static_cast<unsigned char>(payload[0]) << 8) |
                        static_cast<unsigned char>(payload[1]);
          closed.reason = payload.mid(2).toStdString();
        }
        // The answer echoes the code; the connection ends once it is written.
        m_closing = true;
        writeFrame(closeFrame, payload.left(2));
        m_socket->disconnectFromHost();
        finish(std::move(closed));
        return;
      }
      case textFrame:
      case binaryFrame:
        // A new data frame may not begin inside a fragmented message. Control frames may come
        // between fragments, as they leave the message state alone.
        if (m_inMessage) {
          close(kProtocolError);
          return;
        }
        m_inMessage = true;
        m_fragmentsBinary = opcode == binaryFrame;
        m_fragments = std::move(payload);
        break;
      case continuationFrame:
        if (!m_inMessage) {
          close(kProtocolError);
          return;
        }
        m_fragments.append(payload);
        break;
      default:
        close(kProtocolError);
        return;
    }
    if (!control && fin) {
      // The message state is reset before the callback runs, so the next frame starts from a clean
      // slate.
      m_inMessage = false;
      Message message{.binary = m_fragmentsBinary, .data = std::move(m_fragments)};
      m_fragments.clear();
      if (m_onMessage) m_onMessage(std::move(message));
    }
  }
}

void ServerWebSocket::finish(Closed closed) {
  if (m_finished) return;
  m_finished = true;
  // Moved to a local, so the callback runs on its own copy and whatever both handlers captured is
  // released with this call.
  const auto onClosed = std::move(m_onClosed);
  m_onClosed = nullptr;
  m_onMessage = nullptr;
  if (onClosed) onClosed(std::move(closed));
}

}  // namespace trevix
