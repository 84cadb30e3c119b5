#pragma once

// A loopback TCP relay between clients and a server, which a test can cut (every connection
// ends and new ones are refused), stall (nothing passes either way, connections stay open), hold
// the server's replies and restore. It forwards bytes as they come and knows nothing of what
// they carry.
//
// Lifetime: owned by the test, on its event loop; destroying it ends every connection through it.

#include <QtNetwork/QTcpServer>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class QTcpSocket;

namespace trevix::test {

class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t targetPort);
  ~TcpRelay();

  std::uint16_t port() const;
  // ws://127.0.0.1:<port>
  std::string url() const;
  // Where new connections go (a restarted server on another port).
  void setTargetPort(std::uint16_t port) { m_targetPort = port; }

  void cut();
  void stall();
  // What the client sends still reaches the server; what the server sends is held back (and lost
  // with a cut): a request applied whose answer never comes.
  void holdReplies();
  // Forwards again, what the stall held back first.
  void restore();
  std::size_t connectionCount() const { return m_pairs.size(); }

 private:
  struct Pair;
  void accept(QTcpSocket* client);
  void pump(Pair& pair);
  void end(Pair* pair);

  std::uint16_t m_targetPort;
  QTcpServer m_listener;
  std::list<std::unique_ptr<Pair>> m_pairs;
  bool m_cut = false;
  bool m_stalled = false;
  bool m_holdingReplies = false;
};

}  // namespace trevix::test
