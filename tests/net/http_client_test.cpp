#include "net/http_client.h"

#include "base/async/future.h"
#include "net/scripted_http_server.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::FailsWithCode;
using test::ScriptedHttpServer;

template <typename T>
QCoro::Task<T> awaited(Future<T> future) {
  co_return co_await future;
}

// Distinct waits, so that a test sees which one is running.
const HttpClient::Limits kLimits{
    .openTimeout = 10s, .responseTimeout = 20s, .chunkTimeout = 30s, .maxBodyBytes = 16};

// A manual clock that counts the waits it was asked for, by length: the network runs on its own
// thread, so a test waits until the client has armed the wait it means to run out.
class WaitRecordingClock final : public Clock {
 public:
  explicit WaitRecordingClock(ManualClock& inner) : m_inner(inner) {}
  Instant now() const override { return m_inner.now(); }
  std::unique_ptr<Timer> singleShot(Duration delay, std::function<void()> callback) override {
    ++armed[delay];
    return m_inner.singleShot(delay, std::move(callback));
  }
  std::unique_ptr<Timer> periodic(Duration interval, std::function<void()> callback) override {
    return m_inner.periodic(interval, std::move(callback));
  }

  std::map<Duration, int> armed;

 private:
  ManualClock& m_inner;
};

class HttpClientTest : public test::ManualClockTest {
 protected:
  HttpRequest get(std::string path = "/") {
    return HttpRequest{.method = "GET", .url = server.address() + path, .headers = {}, .body = {}};
  }
  // Waits until the client has armed `wait` for the `arms`th time; then moves time to just before
  // its end, where the call must still run, and to its end.
  void expectTimesOutAfter(const Future<HttpResponse>& call, Duration wait, int arms = 1) {
    ASSERT_TRUE(test::spinUntil([&] { return waits.armed[wait] >= arms; }));
    advance(wait - 1ms);
    flushEvents();
    EXPECT_FALSE(call.isDone());
    advance(1ms);
    EXPECT_THAT(awaited(call), FailsWithCode("http_timeout"));
  }

  ScriptedHttpServer server;
  WaitRecordingClock waits{clock};
  HttpClient client{waits, kLimits};
};

TEST(HttpClientAddresses, HttpsAnywhereAndHttpOnlyOnLoopback) {
  struct Case {
    std::string url;
    bool permitted;
  };
  const Case cases[] = {
      {"https://example.com/feed", true},
      {"https://127.0.0.1:8443/", true},
      {"http://127.0.0.1:9/x", true},
      {"http://127.4.5.6/", true},
      {"http://localhost:9/", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:9/", true},
      {"http://example.com/", false},
      {"http://10.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"https:///no-host", false},
      {"not an address", false},
      {"", false},
  };
  ManualClock clock;
  HttpClient client(clock, kLimits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HttpClient::isPermittedAddress(c.url), c.permitted);
    if (!c.permitted) {
      EXPECT_THAT(
          client.send(HttpRequest{.method = "GET", .url = c.url, .headers = {}, .body = {}}),
          FailsWithCode("http_invalid_address"));
    }
  }
}

TEST_F(HttpClientTest, SendsTheRequestAndReturnsAnyStatusWithHeadersAndBody) {
  server.script({.status = 404, .body = "not here", .headers = {{"X-Reason", "gone"}}});
  const HttpResponse response = test::runTask(
      client.send(HttpRequest{.method = "PUT",
                              .url = server.address() + "/items/1?full=yes",
                              .headers = {{"authorization", "Bearer t"}, {"x-custom", "1"}},
                              .body = "payload"}));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "not here");
  EXPECT_EQ(response.header("X-REASON"), "gone");
  EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.header("missing"), std::nullopt);
  EXPECT_THAT(response.headers,
              ::testing::Contains(std::pair<std::string, std::string>("x-reason", "gone")));

  ASSERT_EQ(server.requests().size(), 1u);
  const ScriptedHttpServer::Request& request = server.requests()[0];
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/items/1?full=yes");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer t");
  EXPECT_EQ(request.headers.at("x-custom"), "1");
  EXPECT_EQ(request.body, "payload");
}

TEST_F(HttpClientTest, NoCookieOfOneAnswerGoesOutWithTheNextRequest) {
  server.script({.status = 200, .body = "", .headers = {{"set-cookie", "session=abc; Path=/"}}});
  server.script({.status = 200, .body = ""});
  test::runTask(client.send(get()));
  test::runTask(client.send(get()));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].headers.count("cookie"), 0u);
}

TEST_F(HttpClientTest, BodiesAreCappedWhetherDeclaredOrNot) {
  const QByteArray exact(16, 'b');
  struct Case {
    QByteArray body;
    bool announceLength;
  };
  const Case cases[] = {{exact, true}, {exact, false}, {exact + "b", true}, {exact + "b", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.body.size() << " bytes, length announced " << c.announceLength);
    // Under load the network library sometimes sends a request again on a new connection
    // before it reads the first answer: every attempt gets the case's answer.
    ScriptedHttpServer own;
    for (int attempt = 0; attempt < 3; ++attempt) {
      own.script({.status = 200, .body = c.body, .announceLength = c.announceLength});
    }
    HttpRequest request = get();
    request.url = own.address() + "/";
    if (c.body.size() <= static_cast<qsizetype>(kLimits.maxBodyBytes)) {
      EXPECT_EQ(test::runTask(client.send(request)).body, c.body.toStdString());
    } else {
      EXPECT_THAT(client.send(request), FailsWithCode("http_body_too_large"));
    }
  }
}

TEST_F(HttpClientTest, ABodyCutShortIsAFailureNotAnAnswer) {
  server.script({.status = 200, .body = "0123456789", .stallAfter = 4, .hangUpAfterStall = true});
  EXPECT_THAT(client.send(get()), FailsWithCode("http_failed"));
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWithinTheOrigin) {
  server.script({.status = 302, .body = "", .headers = {{"location", "/moved"}}});
  server.script({.status = 200, .body = "here"});
  HttpRequest request = get("/start");
  request.headers = {{"authorization", "Bearer t"}};
  EXPECT_EQ(test::runTask(client.send(request)).body, "here");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/moved");
  EXPECT_EQ(server.requests()[1].headers.at("authorization"), "Bearer t");

  // Another port is another origin; the token must not go there.
  ScriptedHttpServer elsewhere;
  elsewhere.script({.status = 200, .body = "stolen"});
  server.script({.status = 307,
                 .body = "",
                 .headers = {{"location", QByteArray::fromStdString(elsewhere.address() + "/x")}}});
  EXPECT_THAT(client.send(request), FailsWithCode("http_redirect_refused"));
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(HttpClientTest, ARedirectNotFollowedIsTheResponse) {
  server.script({.status = 302, .body = "moved", .headers = {{"location", "/moved"}}});
  HttpRequest request = get("/start");
  request.followRedirects = false;
  const HttpResponse response = test::runTask(client.send(request));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("location"), "/moved");
  EXPECT_EQ(response.body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, OpeningIsBounded) {
  // A TLS handshake that never gets an answer: the request is never sent.
  QTcpServer mute;
  ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
  Future<HttpResponse> call = toFuture(
      client.send(HttpRequest{.method = "GET",
                              .url = "https://127.0.0.1:" + std::to_string(mute.serverPort()) + "/",
                              .headers = {},
                              .body = {}}));
  ASSERT_TRUE(test::spinUntil([&] { return mute.hasPendingConnections(); }));
  expectTimesOutAfter(call, kLimits.openTimeout);
}

TEST_F(HttpClientTest, TheFirstResponseIsBounded) {
  server.script({.status = 200, .body = "", .silent = true});
  expectTimesOutAfter(toFuture(client.send(get())), kLimits.responseTimeout);
}

TEST_F(HttpClientTest, EachWaitForMoreOfTheBodyIsBounded) {
  // One byte cannot arrive in parts: the wait is armed by the head, then by that byte.
  server.script({.status = 200, .body = "0123456789", .stallAfter = 1});
  expectTimesOutAfter(toFuture(client.send(get())), kLimits.chunkTimeout, 2);
}

struct Streamed {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// Opens the exchange and reads its body to the end, piece by piece.
QCoro::Task<Streamed> openAndRead(HttpClient& client, HttpRequest request) {
  HttpResponseStream stream = co_await client.open(std::move(request));
  Streamed streamed{.status = stream.status(), .headers = stream.headers(), .body = {}};
  while (std::optional<std::string> piece = co_await stream.read()) streamed.body += *piece;
  co_return streamed;
}

// A relay's exchange: the body as it arrives (beyond the client's cap), compressed bodies as
// sent, one header entry per cookie, and a device as the request body.
TEST_F(HttpClientTest, OpenHandsTheBodyOverAsSentAndInPieces) {
  const char compressed[] = "\x1f\x8b\x08\x00 not really gzip";
  const QByteArray sent = QByteArray(compressed, sizeof compressed - 1) + QByteArray(100, 'x');
  server.script(
      {.status = 201,
       .body = sent,
       .headers = {
           {"content-encoding", "gzip"}, {"set-cookie", "a=1; Path=/"}, {"set-cookie", "b=2"}}});
  auto device = std::make_shared<QBuffer>();
  device->setData("uploaded");
  device->open(QIODevice::ReadOnly);
  HttpRequest request = get("/relay");
  request.method = "POST";
  request.bodyDevice = device;
  request.decompress = false;
  const Streamed streamed = test::runTask(openAndRead(client, request));
  EXPECT_EQ(streamed.status, 201);
  std::vector<std::string> cookies;
  for (const auto& [name, value] : streamed.headers) {
    if (name == "set-cookie") cookies.push_back(value);
  }
  EXPECT_THAT(cookies, ::testing::ElementsAre("a=1; Path=/", "b=2"));
  EXPECT_EQ(streamed.body, sent.toStdString());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "uploaded");
  EXPECT_EQ(server.requests()[0].headers.at("accept-encoding"), "identity");
}

TEST_F(HttpClientTest, AStreamedBodyWaitsWithinTheRequestsOwnLimits) {
  server.script({.status = 200, .body = "0123456789", .stallAfter = 2});
  HttpRequest request = get();
  request.limits =
      HttpLimits{.openTimeout = 1s, .responseTimeout = 2s, .chunkTimeout = 7s, .maxBodyBytes = 0};
  const Future<Streamed> whole = toFuture(openAndRead(client, request));
  ASSERT_TRUE(test::spinUntil([&] { return waits.armed[7s] >= 1; }));
  advance(7s);
  EXPECT_THAT(awaited(whole), FailsWithCode("http_timeout"));
}

// Closing the client closes a stream's reply with its unread body inside, which a closed reply
// still counts as available but no longer hands over: the stream ends instead of handing the
// reader empty pieces forever, compressed or not.
TEST_F(HttpClientTest, AStreamWhoseClientClosesEndsWithItsUnreadBody) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "as sent");
    QByteArray body = compressed ? qCompress(QByteArray(200000, 'x')).mid(4) : QByteArray(5000, 'y');
    const qsizetype sent = body.size();
    body += QByteArray(100, 'z');  // announced, never sent: the reply stays open
    ScriptedHttpServer::Reply reply{.status = 200, .body = body, .stallAfter = sent};
    if (compressed) reply.headers = {{"content-encoding", "deflate"}};
    server.script(reply);
    HttpClient own(waits, kLimits);
    HttpResponseStream stream = test::runTask(own.open(get()));
    // Time for the body to reach the reply; where it has not, the test only checks the end.
    test::spinUntil([] { return false; }, std::chrono::milliseconds(200));
    own.close();
    int pieces = 0;
    const auto drain = [&]() -> QCoro::Task<void> {
      while (std::optional<std::string> piece = co_await stream.read()) {
        ++pieces;
        if (piece->empty() || pieces > 100) {
          ADD_FAILURE() << "an empty piece after " << pieces << " pieces";
          co_return;
        }
      }
    };
    EXPECT_THAT(drain(), FailsWithCode("http_closed"));
  }
}

TEST_F(HttpClientTest, AnUnreachableServerFails) {
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  const quint16 port = closed.serverPort();
  closed.close();
  HttpRequest request = get();
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_THAT(client.send(request), FailsWithCode("http_failed"));
}

TEST_F(HttpClientTest, ClosingFailsTheCallsInFlightAndEveryLaterCall) {
  server.script({.status = 200, .body = "", .silent = true});
  const Future<HttpResponse> call = toFuture(client.send(get()));
  ASSERT_TRUE(test::spinUntil([&] { return server.requests().size() == 1; }));
  client.close();
  EXPECT_THAT(awaited(call), FailsWithCode("http_closed"));
  EXPECT_THAT(client.send(get()), FailsWithCode("http_closed"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, ACallOutlivesItsClient) {
  auto owned = std::make_unique<HttpClient>(clock, kLimits);
  server.script({.status = 200, .body = "", .silent = true});
  const Future<HttpResponse> call = toFuture(owned->send(get()));
  ASSERT_TRUE(test::spinUntil([&] { return server.requests().size() == 1; }));
  owned.reset();
  EXPECT_THAT(awaited(call), FailsWithCode("http_closed"));
  flushEvents();
}

}  // namespace
}  // namespace trevix
