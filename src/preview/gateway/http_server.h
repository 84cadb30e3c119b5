#pragma once

// A small HTTP/1.1 server on the loopback interface, for the preview gateway: persistent
// connections, request bodies read as they arrive (content-length or chunked), answers written as
// they are made (content-length when whole, else chunked), gzip when the client accepts it,
// requests of different connections handled concurrently (one after another on one connection),
// and WebSocket upgrades that the handler decides on after it has looked at the request.
//
// Lifetime: owned by one holder; runs on the event loop of the thread that made it. Each
// request's handler runs as its own coroutine and holds its exchange (std::shared_ptr); the
// exchange holds its connection, not the server. close() or destruction aborts every connection
// that is still HTTP: reads and writes of their exchanges then throw HttpConnectionClosed, so
// handlers end at their next wait. An upgraded connection belongs to its ServerWebSocket.

#include "base/error.h"
#include "base/time.h"
#include "net/http_client.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QTcpServer;

namespace trevix {

class Clock;
class ServerWebSocket;

namespace internal {
struct HttpServerConnection;
}

// The browser went away, or the server closed the connection.
class HttpConnectionClosed : public Error {
 public:
  HttpConnectionClosed();
};

struct HttpServerRequest {
  std::string method;
  std::string target;                // as sent: path and query
  std::string path;                  // the target up to "?"
  std::optional<std::string> query;  // after "?", when there is one
  HttpHeaders headers;               // names in lower case, in order; repeats stay separate
  bool fromLoopback = false;         // the peer's address is a loopback address

  std::optional<std::string> header(std::string_view name) const;  // the first value
  std::vector<std::string> headerValues(std::string_view name) const;
  // A GET that asks for a WebSocket (upgrade, connection, key and version 13).
  bool isWebSocketUpgrade() const;
};

// One request and its answer. The answer's head goes out with the first write (or end); until
// then status and headers may change. Header names are kept in lower case.
class HttpServerExchange {
 public:
  HttpServerExchange(std::shared_ptr<internal::HttpServerConnection> connection,
                     HttpServerRequest request);
  ~HttpServerExchange();
  HttpServerExchange(const HttpServerExchange&) = delete;
  HttpServerExchange& operator=(const HttpServerExchange&) = delete;

  const HttpServerRequest& request() const { return m_request; }

  // The next piece of the request body, or nothing at its end.
  QCoro::Task<std::optional<std::string>> readBody();

  int status() const { return m_status; }
  void setStatus(int status) { m_status = status; }
  const HttpHeaders& headers() const { return m_headers; }
  void addHeader(std::string name, std::string value);
  void setHeader(std::string name, std::string value);  // replaces every value of the name
  void removeHeader(std::string_view name);
  // Back to an answer of 200 without headers, while nothing has gone out.
  void resetAnswer();
  std::optional<std::string> header(std::string_view name) const;
  bool headersSent() const { return m_headSent; }
  bool isEnded() const { return m_ended; }
  // The answer said it closes the connection.
  bool closesConnection() const { return m_closeAfter; }

  // Writes a piece of the body (chunked, or through gzip), waiting while the browser is slow.
  QCoro::Task<void> write(std::string bytes);
  // Ends the answer; a first write that is also the last goes out with its content-length.
  QCoro::Task<void> end(std::string lastBytes = {});

  // Drops the connection at once: an answer that cannot be finished must not look complete.
  void abort();

  // Answers 101 with the handshake's accept key and `subprotocol`, and hands the connection to a
  // WebSocket, which reads once it is started. Only before the head went out and only for
  // isWebSocketUpgrade() requests.
  std::shared_ptr<ServerWebSocket> upgrade(std::optional<std::string> subprotocol);

 private:
  class Gzip;

  // The answer's head, framed for a whole body of `length` bytes or for chunks.
  QByteArray head(bool whole, std::size_t length);
  bool bodyAllowed() const;
  bool compresses() const;

  std::shared_ptr<internal::HttpServerConnection> m_connection;
  HttpServerRequest m_request;
  int m_status = 200;
  HttpHeaders m_headers;
  bool m_headSent = false;
  bool m_ended = false;
  bool m_chunked = false;
  bool m_closeAfter = false;
  std::unique_ptr<Gzip> m_gzip;
};

class HttpServer {
 public:
  using Handler = std::function<QCoro::Task<void>(std::shared_ptr<HttpServerExchange>)>;
  // Connections idle this long between requests are closed.
  static constexpr Duration kIdleTimeout = std::chrono::seconds(120);

  explicit HttpServer(Clock& clock);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free port the system picks). Throws Error
  // "socket_error" with the system's reason when the port cannot be bound.
  void listen(std::uint16_t port);
  bool isListening() const;
  std::uint16_t port() const;  // 0 while not listening

  // Serves every request; a handler that throws before its answer began gets a 500, after it
  // began the connection is dropped.
  void setHandler(Handler handler);

  // Stops listening and aborts every connection still speaking HTTP.
  void close();

  struct State;  // the listener, the handler and the connections, shared with them

 private:
  std::shared_ptr<State> m;
};

}  // namespace trevix
