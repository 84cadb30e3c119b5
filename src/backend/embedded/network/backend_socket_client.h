#pragma once

// One WebSocket connection to a `trevix-backend` server, shared by the socket transports of one
// client: requests with ids and their answers, and watches with the updates the server streams
// (see backend_protocol.h). It connects on the first request or watch and from then on keeps
// the connection: a dropped or failed socket is tried again with capped exponential back-off and
// jitter on the Clock, at once when the platform reports the network back. Each side pings the
// other, and a connection silent for longer than the bound counts as dropped.
//
// A drop fails the requests in flight with "unavailable"; requests made while away wait for the
// connection at most the connection wait (or their own time-out, when sooner) and then fail
// "unavailable", so that a server gone for longer is said so and the offline paths take over.
// Until the server has been reached once, a failed attempt fails every request waiting for it
// "unavailable" at once. Watches outlive drops: once the socket is back, the session last used
// is presented again, every watch is sent again (its first update is the server's state), and
// the connection listeners hear true.
//
// Lifetime: held by the socket transports through std::shared_ptr; the socket closes with the
// last of them, or with close(), and reconnecting stops. A request in flight then fails
// "unavailable"; callbacks of watches and listeners never run after unwatch(), their removal or
// the client's end. Nothing reads the clock after that: a client kept alive by work in flight
// never reaches a clock that went with its owner.

#include "backend/embedded/shared/auth_session.h"
#include "base/time.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;

struct BackendSocketClientOptions {
  // PEM certificates to trust besides the system's (a team server's own certificate).
  std::optional<std::filesystem::path> trustedCertificates;
  Duration connectTimeout = std::chrono::seconds(15);
  // A request the server has not answered in this time fails "deadline-exceeded"; it counts from
  // the call, so a request made while away waits for the connection within it.
  Duration requestTimeout = std::chrono::seconds(60);
  // A request that found no connection fails "unavailable" once it waited this long for one: as
  // long as one attempt to connect may take.
  Duration connectionWait = std::chrono::seconds(15);
  // The first retry after a drop waits about this long, each further one twice as long up to the
  // cap; every wait is cut by a random part of up to half, so that clients spread out.
  Duration reconnectDelay = std::chrono::milliseconds(200);
  Duration maximumReconnectDelay = std::chrono::seconds(30);
  // A ping goes out at this interval; a connection that let this silence pass is dropped.
  Duration pingInterval = std::chrono::seconds(10);
  Duration silenceBound = std::chrono::seconds(30);
};

class BackendSocketClient : public std::enable_shared_from_this<BackendSocketClient> {
 public:
  // `url` is ws://host:port or wss://host:port. The clock must outlive the client.
  static std::shared_ptr<BackendSocketClient> create(std::string url, Clock& clock,
                                                     BackendSocketClientOptions options = {});
  ~BackendSocketClient();

  // Ends the client before its last holder lets go (when the owner of its clock goes): it stops
  // reconnecting and reading the clock, what waits for a connection fails, and later requests
  // fail "unavailable" at once. A request already on an open connection may still be answered.
  void close();

  // The answer's "result". Failures arrive as the server sent them: CallableError when
  // `callable`, BackendError otherwise; "unavailable" when the server cannot be reached.
  QCoro::Task<Value> request(std::string op, Value arguments, SessionToken session,
                             bool callable = false);

  // Starts a watch (`op` with `arguments`); `onUpdate` gets each update, `onError` the one
  // error that ends it. Returns the watch id for unwatch().
  std::int64_t watch(std::string op, Value arguments, SessionToken session,
                     std::function<void(const Value&)> onUpdate,
                     std::function<void(std::exception_ptr)> onError);
  // Sends `op` without waiting for its answer, and only on a live connection: for what a lost
  // connection has ended anyway (a realtime connection's close).
  void post(std::string op, Value arguments);

  // `op` is the matching unwatch operation.
  void unwatch(const std::string& op, std::int64_t id);

  // Told false when the connection drops (or a first attempt fails) and true once it is back with
  // every watch sent again.
  std::int64_t addConnectionListener(std::function<void(bool connected)> listener);
  void removeConnectionListener(std::int64_t id);
  bool isConnected() const;
  // Told of a session token that the server refused when it was presented again after a drop.
  void setSessionRefusedListener(std::function<void(const std::string& token)> listener);

  const std::string& url() const { return m_url; }

 private:
  struct State;
  BackendSocketClient(std::string url, Clock& clock, BackendSocketClientOptions options);
  std::string m_url;
  std::shared_ptr<State> m_state;
};

}  // namespace trevix
