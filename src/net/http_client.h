#pragma once

// One HTTP exchange at a time per call: a method, an address, headers and an optional body in;
// the status, headers and body out. Addresses are https, or http on a loopback host. Every wait
// is bounded through the Clock: opening (until the request is sent), the first response, and
// each wait for more of the body; bodies are capped. Redirects are followed only within the same
// origin, so headers such as a bearer token never reach another host, or not at all when the
// request says so.
//
// Lifetime: runs on the event loop of the thread that made it. The client owns its network
// manager and its exchanges; close() or destruction fails the calls in flight with
// HttpError::Kind::closed and later calls fail the same way. A call keeps what it needs alive
// while it runs, so the client may go before the calls it started finish; the clock must outlive
// every call.

#include "base/error.h"
#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QIODevice;

namespace trevix {

class Clock;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
  // A wait that is never bounded (a relayed stream may stay silent as long as its ends like).
  static constexpr Duration kNone = Duration::max();

  Duration openTimeout = std::chrono::seconds(30);      // until the request is sent
  Duration responseTimeout = std::chrono::seconds(30);  // then until the response begins
  Duration chunkTimeout = std::chrono::seconds(30);     // each wait for more of the body
  // Declared or received body bytes beyond this fail with tooLarge (send() only).
  std::size_t maxBodyBytes = 1'048'576;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  // When false, a redirect is the response itself.
  bool followRedirects = true;
  // The body as a sequential device read as it fills, instead of `body`. With a content-length
  // header it goes out as it arrives; without one it is gathered to its end first.
  std::shared_ptr<QIODevice> bodyDevice{};
  // When false, no compression is asked for (unless a header asks) and a compressed answer is
  // returned as sent.
  bool decompress = true;
  // This exchange's limits instead of the client's.
  std::optional<HttpLimits> limits{};
};

struct HttpResponse {
  int status = 0;
  // Names in lower case, in the order received; repeated headers are joined with ", ", except
  // set-cookie, one entry per cookie.
  HttpHeaders headers;
  std::string body;

  // The first value of the header `name` (any case).
  std::optional<std::string> header(std::string_view name) const;
};

// Why an exchange gave no response. Its message never holds the address, headers or body, which
// may carry secrets.
class HttpError : public Error {
 public:
  enum class Kind {
    invalidAddress,   // "http_invalid_address": not https, nor http on a loopback host
    failed,           // "http_failed": connection, TLS or protocol failure
    timedOut,         // "http_timeout"
    tooLarge,         // "http_body_too_large"
    redirectRefused,  // "http_redirect_refused": a redirect to another origin
    closed,           // "http_closed": the client was closed
  };

  explicit HttpError(Kind kind, bool declaredLength = false);
  Kind kind() const { return m_kind; }
  // For tooLarge: the response's declared length was too large, before any of its body was read.
  bool isDeclaredLength() const { return m_declaredLength; }

 private:
  Kind m_kind;
  bool m_declaredLength = false;
};

// An answer whose status and headers have arrived and whose body is read as it comes
// (HttpClient::open). Moving keeps the exchange; dropping it before the end aborts it.
class HttpResponseStream {
 public:
  struct Exchange;
  explicit HttpResponseStream(std::shared_ptr<Exchange> exchange);
  HttpResponseStream(HttpResponseStream&&) noexcept;
  HttpResponseStream& operator=(HttpResponseStream&&) noexcept;
  HttpResponseStream(const HttpResponseStream&) = delete;
  HttpResponseStream& operator=(const HttpResponseStream&) = delete;
  ~HttpResponseStream();

  int status() const;
  const HttpHeaders& headers() const;  // as HttpResponse::headers
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body, or nothing once it has ended. Each wait is bounded by the chunk
  // limit; a body cut short, a time-out or a closed client throws HttpError.
  QCoro::Task<std::optional<std::string>> read();
  // The rest of the body; more than `maxBytes` throws HttpError tooLarge.
  QCoro::Task<std::string> readAll(std::size_t maxBytes);
  // Drops the connection at once; later reads throw HttpError closed.
  void abort();

 private:
  std::shared_ptr<Exchange> m;
};

class HttpClient {
 public:
  using Limits = HttpLimits;

  HttpClient(Clock& clock, Limits limits);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // https anywhere, http only on a loopback host ("localhost", 127.0.0.0/8, ::1).
  static bool isPermittedAddress(std::string_view url);

  // Any status is a response; throws HttpError when there is none.
  QCoro::Task<HttpResponse> send(HttpRequest request);
  // Completes when the status and headers have arrived; the body follows through the stream.
  // Redirects are never followed here.
  QCoro::Task<HttpResponseStream> open(HttpRequest request);

  // Aborts the exchanges in flight, streamed bodies included; see Lifetime above.
  void close();

 private:
  struct State;
  std::shared_ptr<State> m;
};

}  // namespace trevix
