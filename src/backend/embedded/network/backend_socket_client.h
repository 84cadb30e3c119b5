#pragma once

// One WebSocket connection to a `trevix-backend` server, shared by the socket transports of one
// client: requests with ids and their answers, and watches with the updates the server streams
// (see backend_protocol.h). It connects on the first request and again on the first request
// after the connection dropped; a drop fails the requests in flight and ends every watch with
// "unavailable".
//
// Lifetime: held by the socket transports through std::shared_ptr; the socket closes with the
// last of them. A request in flight then fails "unavailable"; callbacks of watches never run after
// unwatch() or the client's end.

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
  // A request the server has not answered in this time fails "deadline-exceeded".
  Duration requestTimeout = std::chrono::seconds(60);
};

class BackendSocketClient : public std::enable_shared_from_this<BackendSocketClient> {
 public:
  // `url` is ws://host:port or wss://host:port. The clock must outlive the client.
  static std::shared_ptr<BackendSocketClient> create(std::string url, Clock& clock,
                                                     BackendSocketClientOptions options = {});
  ~BackendSocketClient();

  // The answer's "result". Failures arrive as the server sent them: CallableError when
  // `callable`, BackendError otherwise; "unavailable" when the server cannot be reached.
  QCoro::Task<Value> request(std::string op, Value arguments, SessionToken session,
                             bool callable = false);

  // Starts a watch (`op` with `arguments`); `onUpdate` gets each update, `onError` the one
  // error that ends it. Returns the watch id for unwatch().
  std::int64_t watch(std::string op, Value arguments, SessionToken session,
                     std::function<void(const Value&)> onUpdate,
                     std::function<void(std::exception_ptr)> onError);
  // `op` is the matching unwatch operation.
  void unwatch(const std::string& op, std::int64_t id);

  const std::string& url() const { return m_url; }

 private:
  struct State;
  BackendSocketClient(std::string url, Clock& clock, BackendSocketClientOptions options);
  std::string m_url;
  std::shared_ptr<State> m_state;
};

}  // namespace trevix
