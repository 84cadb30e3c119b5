/*
 * Runs real gateways on loopback ports between raw HTTP or WebSocket clients and a scripted
 * upstream, and compares what each side received. A test scripts the upstream with respond(),
 * sends a request to the gateway's port, then reads the answer and the upstream's record of
 * requests in seen(). The fixture keeps the gateways it makes and closes them in TearDown().
 * Timeouts follow the manual clock, while network progress is awaited with spinUntil().
 */
#include "preview/gateway/io_local_preview_gateway.h"

#include "base/async/future.h"
#include "raw_http.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "test_upstream.h"
#include "web_socket_echo.h"

#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketHandshakeOptions>
#include <QtWebSockets/QWebSocketServer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>

namespace trevix {
namespace preview_gateway_proxy_test {

using namespace std::chrono_literals;
using test::RawHeaders;
using test::RawResponse;
using test::TestUpstream;
using Exchange = std::shared_ptr<HttpServerExchange>;
using ::testing::HasSubstr;
using ::testing::Not;

// Compresses in a single deflate() call, which works because the output buffer is sized for the
// worst case up front. Adding 16 to the window bits selects the gzip wrapper instead of zlib's;
// its header and trailer are longer, which the extra 64 bytes cover.
std::string gzipped(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Inflates until zlib reports something other than Z_OK, be it the end of the stream or an error.
// Damaged or truncated input therefore yields the text decoded so far, and the caller's comparison
// with the full text fails.
std::string gunzipped(const std::string& bytes) {
  z_stream stream{};
  inflateInit2(&stream, 16 + MAX_WBITS);
  std::string out;
  char buffer[65536];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    // Appended before the result is looked at, since the last piece arrives together with the end
    // of the stream. For 100,000 bytes the rounds give 65,536 and then 34,464.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return out;
}

// Approves whatever string it is given, so tests need no genuine capability to get a session.
QCoro::Task<bool> acceptAny(std::string) {
  co_return true;
}

class PreviewGatewayProxyTest : public test::ManualClockTest {
 protected:
  // Creates a gateway without starting it, which leaves room for updateUpstream() before portOf().
  // The gateway is recorded so that TearDown() closes it even when an assertion ends the test
  // early.
  std::shared_ptr<IoLocalPreviewGateway> make(std::string upstreamUri,
                                              LocalPreviewGatewayOptions options = {}) {
    LocalPreviewGatewayServices services{.clock = &clock,
                                         .browserOrigins = {},
                                         .liveSettings = {.quickTunnelDomain = "quick-tunnel.test",
                                                          .functionsHostDomain = "functions.test"},
                                         .log = nullptr};
    auto gateway =
        IoLocalPreviewGateway::create(services, std::move(upstreamUri), acceptAny, options);
    gateways.push_back(gateway);
    return gateway;
  }
  // Starts the gateway as well as reporting its port, so it also serves tests that only need it
  // running.
  static std::uint16_t portOf(const std::shared_ptr<IoLocalPreviewGateway>& gateway) {
    const std::string uri = test::runTask(gateway->start());
    return static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
  }
  // A local gateway in front of the upstream.
  std::uint16_t local(LocalPreviewGatewayOptions options = {}) {
    options.localAccessOnly = true;
    return portOf(make(upstream.address(), options));
  }
  // Some tests have closed their gateway already, so close() must bear being called a second time.
  void TearDown() override {
    for (const auto& gateway : gateways) test::runTask(gateway->close());
  }

  // Declared before the gateways, so it is destroyed after the fixture has let go of them.
  TestUpstream upstream{clock};
  std::vector<std::shared_ptr<IoLocalPreviewGateway>> gateways;
};

// Knows only its own tag "abc". It answers 304 just when the gateway has turned the browser's tag
// back into that form, so a 304 proves the translation. The max-age is there to be overridden.
QCoro::Task<void> taggedAsset(Exchange exchange) {
  exchange->setHeader("content-type", "text/javascript");
  exchange->setHeader("etag", "abc");
  exchange->setHeader("cache-control", "max-age=999");
  if (exchange->request().header("if-none-match") == "abc") {
    exchange->setStatus(304);
    co_await exchange->end();
    co_return;
  }
  co_await exchange->end("console.log(1);");
}

TEST_F(PreviewGatewayProxyTest, AssetsAreRevalidatedUnderTheGatewaysWeakTags) {
  const auto port = local();
  upstream.respond(taggedAsset);
  const RawResponse first = test::rawRequest(port, "GET", "/app.js");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("etag"), "W/\"trevix-YWJj\"");
  EXPECT_EQ(first.header("cache-control"), "private, no-cache, must-revalidate");
  const RawResponse again =
      test::rawRequest(port, "GET", "/app.js", {{"if-none-match", "W/\"trevix-YWJj\""}});
  EXPECT_EQ(again.status, 304);
  // The browser sent the gateway's tag, yet the upstream received its own.
  EXPECT_EQ(upstream.seen().back().request.header("if-none-match"), "abc");

  // Without an upstream tag the gateway tags the body and answers 304 itself.
  upstream.respond(TestUpstream::answer(200, {{"content-type", "image/svg+xml"}}, "<svg/>"));
  const RawResponse svg = test::rawRequest(port, "GET", "/logo.svg");
  const std::string tag = svg.header("etag").value_or("");
  EXPECT_THAT(tag, ::testing::StartsWith("W/\"trevix-body-"));
  // The header is a list, and the matching tag stands second, so comparing the whole header with
  // the tag would miss it.
  const RawResponse revalidated =
      test::rawRequest(port, "GET", "/logo.svg", {{"if-none-match", "\"x\", " + tag}});
  EXPECT_EQ(revalidated.status, 304);
  EXPECT_EQ(revalidated.body, "");
  EXPECT_EQ(upstream.seen().back().request.header("if-none-match"), std::nullopt);
  // Two requests for each of the two assets: the gateway still fetches the body to answer 304 for
  // it, and spares only the transfer to the browser.
  EXPECT_EQ(upstream.seen().size(), 4u);

  // Anything but an asset is never stored.
  upstream.respond(TestUpstream::answer(200, {{"cache-control", "max-age=60"}}, "{}"));
  EXPECT_EQ(test::rawRequest(port, "GET", "/api/data").header("cache-control"), "no-store");
}

TEST_F(PreviewGatewayProxyTest, PagesGetTheClientScriptOnceAndCompressedPagesPassUntouched) {
  const auto gateway = make(upstream.address(), {.localAccessOnly = true});
  gateway->updateUpstream(upstream.address(), {.sourceRevision = "rev-1"});
  const auto port = portOf(gateway);
  // The state is a JSON array of revision and upstream port, such as ["rev-1",5000], with its
  // quotes escaped because the attribute itself is in double quotes.
  const std::string element =
      "<script src=\"/.trevix/live-preview/client.js\" "
      "data-trevix-preview-state=\"[&quot;rev-1&quot;," +
      std::to_string(upstream.port()) + "]\"></script>";
  struct Case {
    std::string page;
    std::string served;
  };
  // The three places a page can offer: right after the opening head tag, before the closing body
  // tag when there is no head, and nowhere when the page already loads the client script.
  for (const Case& c : std::vector<Case>{
           {"<html><head><title>t</title></head></html>",
            "<html><head>" + element + "<title>t</title></head></html>"},
           {"<html><body>x</body></html>", "<html><body>x" + element + "</body></html>"},
           {"<body><script src=\"/.trevix/live-preview/client.js\"></script></body>",
            "<body><script src=\"/.trevix/live-preview/client.js\"></script></body>"},
       }) {
    upstream.respond(TestUpstream::answer(
        200, {{"content-type", "text/html; charset=utf-8"}, {"etag", "\"p\""}}, c.page));
    const RawResponse response = test::rawRequest(port, "GET", "/", {{"accept", "text/html"}});
    EXPECT_EQ(response.body, c.served);
    // The upstream's tag described the page before the script was inserted, so it must not reach
    // the browser.
    EXPECT_EQ(response.header("etag"), std::nullopt);
    EXPECT_EQ(response.header("cache-control"), "no-store");
    EXPECT_EQ(response.header("x-trevix-preview-revision"), "rev-1");
  }

  const std::string page = "<html><head></head><body>zipped</body></html>";
  upstream.respond(TestUpstream::answer(
      200, {{"content-type", "text/html"}, {"content-encoding", "gzip"}}, gzipped(page)));
  const RawResponse zipped = test::rawRequest(port, "GET", "/", {{"accept-encoding", "gzip"}});
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  // Equal to the original page, so no script element was added here, unlike in the plain pages
  // above.
  EXPECT_EQ(gunzipped(zipped.body), page);
  // The upstream is never asked for compression by the gateway's client.
  EXPECT_THAT(upstream.seen().back().request.header("accept-encoding").value_or(""),
              Not(HasSubstr("gzip")));

  // Answers the gateway writes are compressed for a browser that accepts it.
  upstream.respond(
      TestUpstream::answer(200, {{"content-type", "text/plain"}}, std::string(100'000, 'a')));
  // Brotli is named first, but the answer comes in gzip, which the browser accepts with a lower
  // weight.
  const RawResponse compressed =
      test::rawRequest(port, "GET", "/big.txt", {{"accept-encoding", "br, gzip;q=0.8"}});
  EXPECT_EQ(compressed.header("content-encoding"), "gzip");
  EXPECT_LT(compressed.body.size(), 10'000u);
  EXPECT_EQ(gunzipped(compressed.body), std::string(100'000, 'a'));
  // A weight of zero refuses gzip, so the body has to arrive plain.
  EXPECT_EQ(test::rawRequest(port, "GET", "/big.txt", {{"accept-encoding", "gzip;q=0"}}).body,
            std::string(100'000, 'a'));
}

TEST_F(PreviewGatewayProxyTest, RedirectsBecomeRelativeAndUpstreamCookiesStayInTheirPlace) {
  const auto port = local();
  upstream.respond(TestUpstream::answer(302,
                                        {{"location", upstream.address() + "/next?x=1"},
                                         {"set-cookie", "sid=1; Path=/; Domain=.example.com"},
                                         {"set-cookie", "Trevix_Preview_Session=evil; Path=/"},
                                         {"set-cookie", "theme=dark"}},
                                        ""));
  const RawResponse response =
      test::rawRequest(port, "GET", "/login", {{"cookie", "trevix_preview_session=s; a=1"}});
  EXPECT_EQ(response.status, 302);
  // With the upstream's own address removed, the browser stays on the gateway's address.
  EXPECT_EQ(response.header("location"), "/next?x=1");
  // The Domain attribute is dropped and the rest of that cookie kept. The cookie named like the
  // gateway's session is removed although its letter case differs, so an upstream cannot replace
  // the session.
  EXPECT_THAT(response.headerValues("set-cookie"),
              ::testing::ElementsAre("sid=1; Path=/", "theme=dark"));
  // The session cookie is the gateway's own and is taken out before forwarding; the page's cookies
  // go on.
  EXPECT_EQ(upstream.seen().back().request.header("cookie"), "a=1");

  // Same host but another port than the upstream's, so this counts as a foreign address and passes
  // unchanged.
  upstream.respond(TestUpstream::answer(307, {{"location", "http://127.0.0.1:1/elsewhere"}}, ""));
  EXPECT_EQ(test::rawRequest(port, "GET", "/").header("location"), "http://127.0.0.1:1/elsewhere");
}

// Sends 48 pieces of 65,536 bytes, 3,145,728 in all, and sets no content length, so the answer has
// to be chunked.
QCoro::Task<void> streamedAnswer(Exchange exchange) {
  exchange->setHeader("content-type", "application/octet-stream");
  for (int i = 0; i < 48; ++i)
    co_await exchange->write(std::string(65536, static_cast<char>('a' + i % 26)));
  co_await exchange->end();
}

TEST_F(PreviewGatewayProxyTest, BodiesStreamThroughInBothDirectionsOnKeptConnections) {
  const auto port = local();
  test::RawHttpConnection browser(port);
  const std::string upload(1'500'000, 'u');
  EXPECT_EQ(browser.request("POST", "/upload", {{"content-type", "text/plain"}}, upload).status,
            200);
  EXPECT_EQ(upstream.seen().back().body, upload);
  EXPECT_EQ(upstream.seen().back().request.header("content-length"), "1500000");

  // The body is written with its chunk framing: five bytes, six bytes, then the empty chunk that
  // ends it. The upstream's record holds the joined text without the framing.
  browser.request("POST", "/chunked", {{"transfer-encoding", "chunked"}},
                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(upstream.seen().back().body, "hello world");

  upstream.respond(streamedAnswer);
  const RawResponse streamed = browser.request("GET", "/download");
  EXPECT_EQ(streamed.header("transfer-encoding"), "chunked");
  EXPECT_EQ(streamed.body.size(), 48u * 65536u);
  EXPECT_TRUE(browser.isOpen());
  // The handler writes its body whatever the method. A HEAD answer must carry none of it, or the
  // leftover bytes would be taken for the next answer on this connection.
  EXPECT_EQ(browser.request("HEAD", "/download").status, 200);
  EXPECT_TRUE(browser.isOpen());
}

// A WebSocket client that collects what it receives. The constructor waits for the connection but
// does not report a failure, so tests check the socket's state or subprotocol afterwards. The
// handlers capture this, so the object must stay where it was built.
struct BrowserSocket {
  explicit BrowserSocket(std::uint16_t port, QStringList protocols, std::string cookie = {}) {
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/socket").arg(port)));
    if (!cookie.empty()) request.setRawHeader("Cookie", QByteArray::fromStdString(cookie));
    QWebSocketHandshakeOptions options;
    options.setSubprotocols(protocols);
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                     [this](const QString& text) { texts.push_back(text.toStdString()); });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &socket,
                     [this](const QByteArray& data) { binaries.push_back(data.toStdString()); });
    socket.open(request, options);
    test::spinUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; });
  }
  QWebSocket socket;
  std::vector<std::string> texts;
  std::vector<std::string> binaries;
};

TEST_F(PreviewGatewayProxyTest, WebSocketsAreRelayedWithTheUpstreamsChosenSubprotocol) {
  test::WebSocketEcho echo;
  const auto gateway = make(echo.address(), {.localAccessOnly = true});
  const auto port = portOf(gateway);
  BrowserSocket browser(port, {QStringLiteral("chat.v1"), QStringLiteral("chat.v2")});
  ASSERT_EQ(browser.socket.state(), QAbstractSocket::ConnectedState);
  // The browser offered chat.v1 first, so this answer reflects the upstream's choice and not the
  // order of the offer.
  EXPECT_EQ(browser.socket.subprotocol(), QStringLiteral("chat.v2"));
  browser.socket.sendTextMessage(QStringLiteral("hi"));
  browser.socket.sendBinaryMessage(QByteArray(70'000, 'b'));
  ASSERT_TRUE(
      test::spinUntil([&] { return browser.texts.size() == 1 && browser.binaries.size() == 1; }));
  EXPECT_EQ(browser.texts[0], "echo:hi");
  // The echo server doubles binary messages: 70,000 bytes come back as 140,000, which tells an
  // echoed message from one merely returned.
  EXPECT_EQ(browser.binaries[0], std::string(140'000, 'b'));
  // The upstream sees its own address as the origin, not the gateway's.
  EXPECT_EQ(echo.origins.back(), echo.address());

  // Offered nothing, chosen nothing; closing the gateway ends every relay.
  BrowserSocket plain(port, {});
  EXPECT_EQ(plain.socket.subprotocol(), QString());
  test::runTask(gateway->close());
  EXPECT_TRUE(test::spinUntil([&] {
    return browser.socket.state() == QAbstractSocket::UnconnectedState &&
           plain.socket.state() == QAbstractSocket::UnconnectedState;
  }));
}

// A phone's browser through the host session's gateway, which forwards to the development
// server's gateway: one client script, heartbeats answered by the inner gateway, WebSockets and
// many requests at once.
TEST_F(PreviewGatewayProxyTest, TwoChainedGatewaysServeAPageAsABrowserSeesIt) {
  test::WebSocketEcho echo;
  upstream.respond([](Exchange exchange) -> QCoro::Task<void> {
    exchange->setHeader("content-type", "text/html");
    co_await exchange->end("<html><head></head><body>" + exchange->request().path +
                           "</body></html>");
  });
  const auto inner = make(upstream.address(), {.localAccessOnly = true});
  inner->updateUpstream(upstream.address(), {.sourceRevision = "r1", .ready = true});
  const auto innerPort = portOf(inner);
  // The address given here is only a placeholder; updateUpstream() points the gateway at the inner
  // one before it starts. Without localAccessOnly, the browser has to redeem a capability and send
  // the session cookie.
  const auto outer = make("http://127.0.0.1:1");
  outer->updateUpstream("http://127.0.0.1:" + std::to_string(innerPort),
                        {.sourceRevision = "r1", .forwardHeartbeat = true});
  const auto outerPort = portOf(outer);

  const RawResponse redeemed =
      test::rawRequest(outerPort, "POST", "/.trevix/live-preview/redeem", {}, "capability");
  const std::string setCookie = redeemed.header("set-cookie").value_or("");
  // Keeps the name=value part and drops the attributes, which a browser does not send back.
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  const RawHeaders withCookie = {{"cookie", cookie}, {"accept", "text/html"}};

  const RawResponse page = test::rawRequest(outerPort, "GET", "/index", withCookie);
  // The first and last occurrence coincide, so the outer gateway did not add a second script. The
  // next check rules out that there is none at all.
  EXPECT_EQ(page.body.find("client.js"), page.body.rfind("client.js"));
  EXPECT_THAT(page.body, HasSubstr("[&quot;r1&quot;," + std::to_string(upstream.port()) + "]"));
  const Value beat = Value::parse(
      test::rawRequest(outerPort, "POST", "/.trevix/live-preview/heartbeat", withCookie).body);
  // Only the inner gateway was told it is ready, and the port is that of the innermost upstream,
  // so the answer must have come through the outer gateway.
  EXPECT_EQ(beat, (Value{{"revision", "r1"}, {"runtime", upstream.port()}, {"ready", true}}));

  std::vector<std::unique_ptr<test::RawHttpConnection>> browsers;
  // The twenty requests are written before an answer is read, so they are in progress together,
  // each on its own connection.
  for (int i = 0; i < 20; ++i) {
    browsers.push_back(std::make_unique<test::RawHttpConnection>(outerPort));
    browsers.back()->write("GET /page-" + std::to_string(i) +
                           " HTTP/1.1\r\nhost: x\r\ncookie: " + cookie + "\r\n\r\n");
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(browsers[i]->readResponse().body, HasSubstr("/page-" + std::to_string(i)));
  }

  // Swaps the running inner gateway's upstream. The outer gateway keeps its address for the inner
  // one, and the cookie from before stays in use.
  inner->updateUpstream(echo.address());
  BrowserSocket socket(outerPort, {QStringLiteral("chat.v2")}, cookie);
  EXPECT_EQ(socket.socket.subprotocol(), QStringLiteral("chat.v2"));
  socket.socket.sendTextMessage(QStringLiteral("through two"));
  EXPECT_TRUE(test::spinUntil([&] { return !socket.texts.empty(); }));
  EXPECT_EQ(socket.texts.at(0), "echo:through two");
}

TEST_F(PreviewGatewayProxyTest, TheToolkitsBootstrapScriptIsPreparedWhenThePublicHostIsKept) {
  const auto gateway = make(upstream.address(), {.localAccessOnly = true});
  gateway->updateUpstream(upstream.address(), {.preservePublicHost = true});
  const auto port = portOf(gateway);
  upstream.respond(TestUpstream::answer(200, {{"content-type", "application/javascript"}},
                                        "window.$dartAppId = \"x\";"));
  const RawResponse script = test::rawRequest(port, "GET", "/main.dart.js?v=1",
                                              {{"host", "localhost:" + std::to_string(port)}});
  EXPECT_THAT(script.body, HasSubstr("window.$dartAppId = \""));
  // The page's own id is replaced by another value, while the assignment itself stays in the
  // script.
  EXPECT_THAT(script.body, Not(HasSubstr("\"x\"")));
  EXPECT_EQ(upstream.seen().back().request.header("host"), "localhost:" + std::to_string(port));
  upstream.respond(TestUpstream::answer(200, {{"content-type", "text/html"}}, "<head></head>"));
  EXPECT_THAT(test::rawRequest(port, "GET", "/").body, HasSubstr("client.js?loading=flutter"));
}

// Breaks off after the status, the headers and part of the body are out, so the gateway has
// already seen an answer it must not pass on.
QCoro::Task<void> pageCutShort(Exchange exchange) {
  exchange->setStatus(404);
  exchange->setHeader("content-type", "text/html");
  exchange->setHeader("x-upstream", "1");
  co_await exchange->write("<html><head>");
  exchange->abort();
}

TEST_F(PreviewGatewayProxyTest, AnUpstreamAnswerThatBreaksOffLeavesNothingOfItself) {
  const auto port = local();
  upstream.respond(pageCutShort);
  const RawResponse page = test::rawRequest(port, "GET", "/", {{"accept", "text/html"}});
  // A client that asks for HTML gets the gateway's updating page with status 200; the upstream's
  // 404 and its header are gone. Without that accept header the same failure becomes a plain 502.
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("data-trevix-preview-updating"));
  EXPECT_EQ(page.header("x-upstream"), std::nullopt);
  const RawResponse other = test::rawRequest(port, "GET", "/");
  EXPECT_EQ(other.status, 502);
  EXPECT_EQ(other.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(PreviewGatewayProxyTest, AHungUpstreamStillLetsTheProbeAnswerWithinItsBound) {
  Completer<void> never;
  upstream.respond([never](Exchange) -> QCoro::Task<void> { co_await never.future(); });
  const auto gateway = make(upstream.address(), {.localAccessOnly = true});
  // Called for its side effect of starting the gateway; the port is not needed.
  portOf(gateway);
  const Future<bool> probe = toFuture<bool>(gateway->isUpstreamAvailable());
  // Waits until the probe has reached the upstream, so that the clock moves while the probe is
  // waiting and not before it began.
  ASSERT_TRUE(test::spinUntil([&] { return !upstream.seen().empty(); }));
  EXPECT_FALSE(probe.isDone());
  advance(3s);
  ASSERT_TRUE(test::spinUntil([&] { return probe.isDone(); }));
  EXPECT_FALSE(probe.result());

  // Closing the gateway ends a probe still waiting, before any limit: none outlives it.
  const Future<bool> cut = toFuture<bool>(gateway->isUpstreamAvailable());
  ASSERT_TRUE(test::spinUntil([&] { return upstream.seen().size() == 2; }));
  // The clock is not advanced this time, so only the closing can end the probe.
  test::runTask(gateway->close());
  ASSERT_TRUE(test::spinUntil([&] { return cut.isDone(); }));
  EXPECT_FALSE(cut.result());
  // Releases the upstream's two handlers, which are still waiting on this completer.
  never.tryComplete();
}

}  // namespace preview_gateway_proxy_test
}  // namespace trevix
