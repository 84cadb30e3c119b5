/*
 * Carries bytes between accepted client sockets and matching connections to a target port on
 * loopback. Accepting a client creates a pair and starts its server connection; pumping moves what
 * either side has buffered, and ending a pair takes it off the list. The cut, stall and hold flags
 * are shared by all pairs and read when a signal arrives, so restoring has to visit the pairs
 * again for what was skipped. Qt signals drive the traffic, so the event loop must run for bytes
 * to pass.
 */
#include "tcp_relay.h"

#include <QtNetwork/QTcpSocket>

#include <utility>
#include <vector>

namespace trevix::test {

struct TcpRelay::Pair {
  std::unique_ptr<QTcpSocket> client;
  std::unique_ptr<QTcpSocket> server;
  bool serverConnected = false;
};

TcpRelay::TcpRelay(std::uint16_t targetPort) : m_targetPort(targetPort) {
  m_listener.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&m_listener, &QTcpServer::pendingConnectionAvailable, &m_listener, [this] {
    while (QTcpSocket* socket = m_listener.nextPendingConnection()) accept(socket);
  });
}

TcpRelay::~TcpRelay() {
  m_listener.close();
  cut();
}

std::uint16_t TcpRelay::port() const {
  return m_listener.serverPort();
}

std::string TcpRelay::url() const {
  return "ws://127.0.0.1:" + std::to_string(port());
}

void TcpRelay::cut() {
  m_cut = true;
  // Emptying the list first leaves end with no pair to find while the sockets are aborted.
  auto pairs = std::exchange(m_pairs, {});
  for (auto& pair : pairs) {
    // Aborting a connected socket emits disconnected, so the handlers go first; otherwise end
    // would run in the middle of this loop.
    QObject::disconnect(pair->client.get(), nullptr, nullptr, nullptr);
    QObject::disconnect(pair->server.get(), nullptr, nullptr, nullptr);
    pair->client->abort();
    pair->server->abort();
  }
}

void TcpRelay::stall() {
  m_stalled = true;
}

void TcpRelay::holdReplies() {
  m_holdingReplies = true;
}

void TcpRelay::restore() {
  m_cut = false;
  m_stalled = false;
  m_holdingReplies = false;
  // end erases from m_pairs, which would invalidate an iterator over it, so the loop walks a copy
  // of the pointers.
  std::vector<Pair*> pairs;
  for (auto& pair : m_pairs) pairs.push_back(pair.get());
  for (Pair* pair : pairs) {
    pump(*pair);
    // A side that ended during the stall ends the other now.
    if (pair->client->state() == QAbstractSocket::UnconnectedState ||
        (pair->serverConnected && pair->server->state() == QAbstractSocket::UnconnectedState)) {
      end(pair);
    }
  }
}

void TcpRelay::accept(QTcpSocket* client) {
  // The listener is the parent of sockets it hands out; clearing that leaves the pair's unique_ptr
  // as sole owner.
  client->setParent(nullptr);
  if (m_cut) {
    client->abort();
    client->deleteLater();
    return;
  }
  auto pair = std::make_unique<Pair>();
  pair->client.reset(client);
  pair->server = std::make_unique<QTcpSocket>();
  Pair* raw = pair.get();
  m_pairs.push_back(std::move(pair));
  const auto forward = [this, raw] { pump(*raw); };
  QObject::connect(raw->client.get(), &QTcpSocket::readyRead, raw->client.get(), forward);
  QObject::connect(raw->server.get(), &QTcpSocket::readyRead, raw->server.get(), forward);
  QObject::connect(raw->server.get(), &QTcpSocket::connected, raw->server.get(), [this, raw] {
    raw->serverConnected = true;
    pump(*raw);
  });
  const auto ended = [this, raw] { end(raw); };
  QObject::connect(raw->client.get(), &QTcpSocket::disconnected, raw->client.get(), ended);
  QObject::connect(raw->server.get(), &QTcpSocket::disconnected, raw->server.get(), ended);
  QObject::connect(raw->server.get(), &QTcpSocket::errorOccurred, raw->server.get(),
                   [this, raw](QAbstractSocket::SocketError) { end(raw); });
  raw->server->connectToHost(QHostAddress::LocalHost, m_targetPort);
}

void TcpRelay::pump(Pair& pair) {
  // Unread bytes stay in the socket's buffer: early client data waits for the connected handler,
  // stalled data for restore.
  if (m_stalled || !pair.serverConnected) return;
  if (pair.client->bytesAvailable()) pair.server->write(pair.client->readAll());
  if (!m_holdingReplies && pair.server->bytesAvailable()) {
    pair.client->write(pair.server->readAll());
  }
}

// One side ended: what it sent still reaches the other, which then ends too. A stall holds the
// end back as it holds bytes.
void TcpRelay::end(Pair* pair) {
  if (m_stalled) return;
  for (auto it = m_pairs.begin(); it != m_pairs.end(); ++it) {
    if (it->get() != pair) continue;
    if (!m_stalled) pump(*pair);
    std::unique_ptr<Pair> owned = std::move(*it);
    m_pairs.erase(it);
    QObject::disconnect(owned->client.get(), nullptr, nullptr, nullptr);
    QObject::disconnect(owned->server.get(), nullptr, nullptr, nullptr);
    owned->client->disconnectFromHost();
    owned->server->disconnectFromHost();
    // end can run inside a signal of one of these sockets, so their deletion waits for the event
    // loop.
    owned->client.release()->deleteLater();
    owned->server.release()->deleteLater();
    return;
  }
}

}  // namespace trevix::test
