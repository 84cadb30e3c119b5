/*
 * An HTTP server on a loopback port that records what it is sent and answers through a function
 * the test supplies. Each exchange goes through serve(), which reads the body to its end, appends
 * the request to the seen list and then runs the responder. A test sets the responder with
 * respond(), often made by answer(), sends requests to address() and reads seen() afterwards.
 */
#pragma once

// A development server written for the tests, on our own HTTP server: each test says how it
// answers, and it keeps every request it was sent (with its body).

#include "base/async/future.h"
#include "preview/gateway/http_server.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix::test {

class TestUpstream {
 public:
  struct Seen {
    HttpServerRequest request;
    std::string body;
  };
  using Responder = std::function<QCoro::Task<void>(std::shared_ptr<HttpServerExchange>)>;

  explicit TestUpstream(Clock& clock)
      : m_server(clock), m_seen(std::make_shared<std::vector<Seen>>()) {
    m_server.listen(0);
    // The handler hands serve() its own references to the list and the responder, so a request
    // already being served keeps both: a later respond() affects new requests, not that one.
    m_server.setHandler([this](std::shared_ptr<HttpServerExchange> exchange) {
      return serve(std::move(exchange), m_seen, m_responder);
    });
  }

  std::uint16_t port() const { return m_server.port(); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port()); }
  void respond(Responder responder) { m_responder = std::move(responder); }
  const std::vector<Seen>& seen() const { return *m_seen; }
  void close() { m_server.close(); }

  // An answer with these headers and body, whole.
  static Responder answer(int status, std::vector<std::pair<std::string, std::string>> headers,
                          std::string body) {
    return [status, headers, body](std::shared_ptr<HttpServerExchange> exchange) {
      return answerWith(std::move(exchange), status, headers, body);
    };
  }

 private:
  static QCoro::Task<void> answerWith(std::shared_ptr<HttpServerExchange> exchange, int status,
                                      std::vector<std::pair<std::string, std::string>> headers,
                                      std::string body) {
    exchange->setStatus(status);
    for (auto& [name, value] : headers) exchange->addHeader(name, value);
    co_await exchange->end(std::move(body));
  }

  static QCoro::Task<void> serve(std::shared_ptr<HttpServerExchange> exchange,
                                 std::shared_ptr<std::vector<Seen>> seen, Responder responder) {
    std::string body;
    while (std::optional<std::string> piece = co_await exchange->readBody()) body += *piece;
    // Recorded before the responder runs, so seen() already holds a request whose answer is
    // delayed or fails.
    seen->push_back({exchange->request(), body});
    // Without a responder the answer is a plain 200 with the body "upstream", enough for tests
    // that look just at what arrived.
    if (!responder) {
      co_await answerWith(exchange, 200, {{"content-type", "text/plain"}}, "upstream");
      co_return;
    }
    co_await responder(exchange);
  }

  HttpServer m_server;
  std::shared_ptr<std::vector<Seen>> m_seen;
  Responder m_responder;
};

}  // namespace trevix::test
