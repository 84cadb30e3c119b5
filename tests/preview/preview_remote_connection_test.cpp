/*
 * Checks how a connection turns a bootstrap address and a capability into a relay session cookie,
 * and how it backs off, refreshes, probes readiness and closes. An access script supplies the
 * addresses, a TLS relay carries the requests, and a scripted upstream behind it answers them. The
 * fixture's responder has to be installed before a test connects. Back-off is measured on a manual
 * clock, while network traffic really runs, so tests advance the one and spin for the other. The
 * last test swaps the scripted answers for a chain of real gateways.
 */
#include "preview/gateway/preview_remote_connection.h"

#include "base/async/future.h"
#include "base/log.h"
#include "preview/gateway/io_local_preview_gateway.h"
#include "preview/gateway/preview_browser_origin.h"
#include "raw_http.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "test_upstream.h"
#include "tls_relay.h"
#include "web_socket_echo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace trevix {
namespace preview_remote_connection_test {

using namespace std::chrono_literals;
using test::RawResponse;
using test::TestUpstream;
using test::TlsRelay;
using Exchange = std::shared_ptr<HttpServerExchange>;
using ::testing::HasSubstr;

// Hands out accesses in order (the last one again when they run out) and counts the asks.
struct AccessScript {
  // Must hold at least one address, because next() reads the front without checking.
  std::deque<std::string> bootstrapUrls;
  // Also numbers the capabilities, so the first access carries "capability-1".
  int asked = 0;

  // The returned source keeps a pointer to this script, so the script must outlive the connections
  // made from it.
  PreviewRemoteConnection::AccessSource source() {
    return [this]() -> QCoro::Task<RivuLivePreviewAccess> { return next(this); };
  }
  // Static with the script as a parameter: the pointer lives in the coroutine frame, whereas a
  // capture would live in the lambda object and could be gone when the coroutine resumes.
  static QCoro::Task<RivuLivePreviewAccess> next(AccessScript* script) {
    ++script->asked;
    std::string url = script->bootstrapUrls.front();
    // The last address stays in the queue, so {a, b} yields a, b, b and so on.
    if (script->bootstrapUrls.size() > 1) script->bootstrapUrls.pop_front();
    co_return RivuLivePreviewAccess{.requestId = "request-1",
                                    .capability = "capability-" + std::to_string(script->asked),
                                    .bootstrapUrl = url,
                                    .expiresAtIso8601 = "2030-01-01T00:00:00.000Z"};
  }
};

class PreviewRemoteConnectionTest : public test::ManualClockTest {
 protected:
  // Each call makes a fresh connection with no cookie or back-off of its own, but all of them
  // share the script and its count.
  std::shared_ptr<PreviewRemoteConnection> connection() {
    return PreviewRemoteConnection::create(clock, accesses.source(), TlsRelay::kDomain);
  }

  // The relay's own answers: redemptions as `redeemAnswer` says, heartbeats as `ready` says.
  void scriptRelay() {
    // The handler reads the fixture's fields at each request, so a test can change the status,
    // cookie or heartbeat body later without installing it again.
    relayEnd.respond([this](Exchange exchange) -> QCoro::Task<void> {
      const std::string path = exchange->request().path;
      if (path == "/.trevix/live-preview/redeem") {
        exchange->setStatus(redeemStatus);
        // An empty cookie leaves the header out altogether, which is how a test plays a redemption
        // that sets none.
        if (!redeemCookie.empty()) exchange->addHeader("set-cookie", redeemCookie);
      } else {
        // Any path other than the redemption gets the heartbeat body.
        exchange->setStatus(200);
        exchange->setHeader("content-type", "application/json");
        co_await exchange->end(heartbeatBody);
        co_return;
      }
      co_await exchange->end();
    });
  }

  AccessScript accesses{{TlsRelay::bootstrapUrl("abc", "x")}};
  // Declared before the relay, which needs its port at construction.
  TestUpstream relayEnd{clock};
  TlsRelay relay{relayEnd.port()};
  int redeemStatus = 204;
  // The attributes after the first semicolon steer the connection only; the Cookie header it sends
  // back holds just the name and value.
  std::string redeemCookie = "trevix_preview_session=relay-cookie; Max-Age=60; Path=/; Secure";
  std::string heartbeatBody = R"({"ready":true})";
};

TEST_F(PreviewRemoteConnectionTest, OnlyBootstrapAddressesOnTheRelayDomainAreRedeemed) {
  scriptRelay();
  // Each address departs from the accepted form in one respect: a query, another port, user info,
  // another path, another domain, no subdomain, or plain http.
  for (const std::string url : {"https://abc.quick-tunnel.test/.trevix/live-preview/bootstrap?x=1",
                                "https://abc.quick-tunnel.test:8443/.trevix/live-preview/bootstrap",
                                "https://user@abc.quick-tunnel.test/.trevix/live-preview/bootstrap",
                                "https://abc.quick-tunnel.test/.trevix/live-preview/other",
                                "https://abc.quick-tunnel.example/.trevix/live-preview/bootstrap",
                                "https://quick-tunnel.test/.trevix/live-preview/bootstrap",
                                "http://abc.quick-tunnel.test/.trevix/live-preview/bootstrap"}) {
    SCOPED_TRACE(url);
    accesses.bootstrapUrls = {url};
    // A new connection for each address, since a second plain connect on a failed one would report
    // the back-off instead of the address.
    EXPECT_THAT(connection()->connect(),
                test::FailsWithCode("invalid_state", "The Preview connection address is invalid."));
  }
  // Refusal happens before any request, so no capability reached the relay's upstream.
  EXPECT_TRUE(relayEnd.seen().empty());

  // An explicit default port and a fragment are both accepted, and neither shows up in the relay
  // origin below.
  accesses.bootstrapUrls = {"https://abc.quick-tunnel.test:443/.trevix/live-preview/bootstrap#c"};
  const auto connected = connection();
  test::runTask(connected->connect());
  EXPECT_EQ(connected->relayOrigin(), "https://abc.quick-tunnel.test/");
  EXPECT_EQ(connected->cookieHeader(), "trevix_preview_session=relay-cookie");
  ASSERT_EQ(relayEnd.seen().size(), 1u);
  EXPECT_EQ(relayEnd.seen()[0].request.method, "POST");
  EXPECT_EQ(relayEnd.seen()[0].request.header("content-type"), "text/plain; charset=utf-8");
  // Compared with the running count because the refused addresses above may have used up accesses
  // too.
  EXPECT_EQ(relayEnd.seen()[0].body, "capability-" + std::to_string(accesses.asked));
  // The relay sees the host with its port, although the origin leaves the default port out.
  EXPECT_EQ(relay.hosts().back(), "abc.quick-tunnel.test:443");
}

TEST_F(PreviewRemoteConnectionTest, ARedemptionCountsOnlyWith204AndTheSessionCookie) {
  scriptRelay();
  struct Case {
    int status;
    std::string cookie;
  };
  // Each case breaks one condition: no cookie at all, the right cookie with the wrong status, then
  // the right status with a cookie of another name.
  for (const Case& c : std::vector<Case>{{204, ""},
                                         {200, "trevix_preview_session=a; Max-Age=60"},
                                         {204, "other=a; Max-Age=60"}}) {
    SCOPED_TRACE(c.status);
    redeemStatus = c.status;
    redeemCookie = c.cookie;
    const auto refused = connection();
    EXPECT_THAT(
        refused->connect(),
        test::FailsWithCode("invalid_state", "The Preview connection could not be opened."));
    EXPECT_EQ(refused->relayOrigin(), std::nullopt);
    // Within 2 s of a failed reconnection a plain connect does not try; a refresh waits it out.
    EXPECT_THAT(refused->connect(),
                test::FailsWithCode("invalid_state", "The Preview connection is reconnecting."));
  }
  redeemStatus = 204;
  redeemCookie = "trevix_preview_session=late";  // no Max-Age: it expires at once
  const auto waiting = connection();
  // The refused attempts above asked for accesses as well, so only the difference from here on
  // counts.
  const int before = accesses.asked;
  test::runTask(waiting->connect());
  EXPECT_EQ(waiting->cookieHeader(), "trevix_preview_session=late");
  // Every plain connect after a cookie without a lifetime redeems again.
  test::runTask(waiting->connect());
  test::runTask(waiting->connect());
  EXPECT_EQ(accesses.asked, before + 3);
}

// Follows one connection from a failed attempt through its back-off to success, a shared refresh
// and closing. The ask count shows at each stage whether a redemption was really tried.
TEST_F(PreviewRemoteConnectionTest, AFailedReconnectionBacksOffTwoSecondsAndRefreshesWaitItOut) {
  scriptRelay();
  redeemStatus = 500;
  const auto remote = connection();
  EXPECT_THAT(remote->connect(), test::FailsWithCode("invalid_state"));
  EXPECT_EQ(accesses.asked, 2);  // a second access after a failed redemption
  const int clients = relay.connections();
  EXPECT_GE(clients, 2);  // a new client for the second try
  // 1500 ms is still inside the 2000 ms back-off, so the plain connect below is refused at once.
  advance(1500ms);
  EXPECT_THAT(remote->connect(),
              test::FailsWithCode("invalid_state", "The Preview connection is reconnecting."));
  // The relay would accept a redemption from here on, so what holds the refresh back is the
  // back-off alone.
  redeemStatus = 204;
  const Future<void> refreshed = toFuture(remote->connect(true));
  // Lets the refresh run as far as it can; the count still at 2 shows that it is waiting and has
  // not asked yet.
  test::ManualClockTest::flushEvents();
  EXPECT_FALSE(refreshed.isDone());
  EXPECT_EQ(accesses.asked, 2);
  // 1500 ms + 500 ms reaches the 2000 ms limit exactly, which releases the waiting refresh.
  advance(500ms);
  ASSERT_TRUE(test::spinUntil([&] { return refreshed.isDone(); }));
  EXPECT_FALSE(refreshed.hasError());
  // One more access, not two, because the first redemption succeeds this time.
  EXPECT_EQ(accesses.asked, 3);

  // Two callers at once share one reconnection.
  const Future<void> first = toFuture(remote->connect(true));
  const Future<void> second = toFuture(remote->connect(true));
  ASSERT_TRUE(test::spinUntil([&] { return first.isDone() && second.isDone(); }));
  // Two separate reconnections would have made this 5.
  EXPECT_EQ(accesses.asked, 4);
  remote->close();
  EXPECT_THAT(remote->connect(), test::FailsWithCode("invalid_state", "Preview is closed."));
}

TEST_F(PreviewRemoteConnectionTest, TheRemoteIsReadyOnlyForAHeartbeatThatSaysTrue) {
  scriptRelay();
  const auto remote = connection();
  EXPECT_FALSE(test::runTask(remote->isReady()));  // nothing redeemed yet
  test::runTask(remote->connect());
  // Only a JSON object whose "ready" is the boolean true counts. The string "true", an array, text
  // that is not JSON and false all read as not ready, without an error.
  for (const auto& [body, ready] :
       std::vector<std::pair<std::string, bool>>{{R"({"ready":true})", true},
                                                 {R"({"ready":"true"})", false},
                                                 {"[true]", false},
                                                 {"ready", false},
                                                 {R"({"ready":false})", false}}) {
    SCOPED_TRACE(body);
    heartbeatBody = body;
    EXPECT_EQ(test::runTask(remote->isReady()), ready);
  }
  EXPECT_EQ(relayEnd.seen().back().request.header("cookie"), "trevix_preview_session=relay-cookie");
  // The last body in the loop said false, and ensureReady turns that answer into an error where
  // isReady merely returns it.
  EXPECT_THAT(remote->ensureReady(),
              test::FailsWithCode("invalid_state",
                                  "The Mac has not finished preparing Preview. Try again."));

  // Closing the connection ends a probe still waiting on the relay, before any limit.
  Completer<void> never;
  relayEnd.respond([never](Exchange) -> QCoro::Task<void> { co_await never.future(); });
  const std::size_t asked = relayEnd.seen().size();
  const Future<bool> probe = toFuture<bool>(remote->isReady());
  // Waits until the probe has reached the upstream; closing sooner would not test a request in
  // flight.
  ASSERT_TRUE(test::spinUntil([&] { return relayEnd.seen().size() > asked; }));
  remote->close();
  ASSERT_TRUE(test::spinUntil([&] { return probe.isDone(); }));
  // The interrupted probe ends as "not ready" and not as an error.
  EXPECT_FALSE(probe.result());
  // Lets the suspended handler finish before the fixture goes away.
  never.tryComplete();
}

// Accepts the form AccessScript hands out. The capability is taken by value so that the coroutine
// frame owns it.
QCoro::Task<bool> acceptCapabilities(std::string capability) {
  co_return capability.starts_with("capability-");
}

// A viewing Mac's client gateway on its profile's origin, through the relay, to the host's
// session gateway in front of the development server's gateway.
TEST_F(PreviewRemoteConnectionTest, AClientGatewayShowsTheRemotePreviewThroughTheRelay) {
  TestUpstream development(clock);
  int flaky = 0;
  // The first request for /flaky gets a 530 and later ones a normal page, until the test sets the
  // counter back to 0.
  development.respond([&flaky](Exchange exchange) -> QCoro::Task<void> {
    if (exchange->request().path == "/flaky" && flaky++ == 0) {
      exchange->setStatus(530);
      co_await exchange->end("tunnel error");
      co_return;
    }
    exchange->setHeader("content-type", "text/html");
    co_await exchange->end("<head></head>" + exchange->request().method + " " +
                           exchange->request().path);
  });
  const LocalPreviewGatewayServices host{
      .clock = &clock, .browserOrigins = {}, .liveSettings = {}, .log = nullptr};
  const auto adapter = IoLocalPreviewGateway::create(host, development.address(),
                                                     acceptCapabilities, {.localAccessOnly = true});
  // The revision set here is looked for in the page that the client gateway serves at the far end.
  adapter->updateUpstream(development.address(), {.sourceRevision = "r9", .ready = true});
  const std::string adapterUri = test::runTask(adapter->start());
  // The address given here is replaced two lines below, once the adapter has started and its own
  // address is known.
  const auto session =
      IoLocalPreviewGateway::create(host, "http://127.0.0.1:1", acceptCapabilities);
  session->updateUpstream(adapterUri, {.forwardHeartbeat = true});
  const std::string sessionUri = test::runTask(session->start());
  // Takes the port from behind the last colon and sends relay traffic to the session gateway
  // instead of the fixture's scripted upstream.
  relay.setTarget(
      static_cast<std::uint16_t>(std::stoi(sessionUri.substr(sessionUri.rfind(':') + 1))));

  test::TempDir registry;
  const auto origins = std::make_shared<PreviewBrowserOrigin>(clock, registry.path());
  const auto client = IoLocalPreviewGateway::create(
      {.clock = &clock,
       .browserOrigins = origins,
       .liveSettings = {.quickTunnelDomain = TlsRelay::kDomain, .functionsHostDomain = "f.test"},
       .log = nullptr},
      "http://127.0.0.1", [](std::string) -> QCoro::Task<bool> { co_return false; },
      {.localAccessOnly = true,
       .browserProfileKey = "[\"account\",\"org\",\"project\",\"primary\"]",
       .remoteAccess = accesses.source()});
  const std::string uri = test::runTask(client->start());
  // Opens the remote connection up front, so the access counts taken later measure just the retry.
  test::runTask(client->ensureReady());
  const auto port = static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));

  const RawResponse page = test::rawRequest(port, "GET", "/home", {{"accept", "text/html"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("GET /home"));
  EXPECT_THAT(page.body, HasSubstr("[&quot;r9&quot;"));
  // Its Host rule: the gateway's own address exactly.
  EXPECT_EQ(test::rawRequest(port, "GET", "/home", {{"host", "localhost:" + std::to_string(port)}})
                .status,
            403);
  EXPECT_EQ(
      Value::parse(test::rawRequest(port, "POST", "/.trevix/live-preview/heartbeat").body)["ready"],
      true);

  // A GET the tunnel fails is tried once more after a new redemption; a POST never is.
  const int asked = accesses.asked;
  // The first try gets the 530 and raises the counter to 1; the repeat then finds it above 0 and
  // gets the page.
  EXPECT_THAT(test::rawRequest(port, "GET", "/flaky").body, HasSubstr("GET /flaky"));
  EXPECT_EQ(accesses.asked, asked + 1);
  // Makes the next /flaky request fail again, this time a POST, whose 530 must come through to the
  // caller.
  flaky = 0;
  EXPECT_EQ(test::rawRequest(port, "POST", "/flaky", {}, "x").status, 530);
  EXPECT_EQ(accesses.asked, asked + 1);

  // WebSockets go through the relay too.
  test::WebSocketEcho echo;
  // Only the innermost gateway is pointed at the echo server; the client and session gateways keep
  // their upstreams.
  adapter->updateUpstream(echo.address());
  QWebSocket browser;
  std::string received;
  QObject::connect(&browser, &QWebSocket::textMessageReceived, &browser,
                   [&received](const QString& text) { received = text.toStdString(); });
  browser.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(port)));
  ASSERT_TRUE(test::spinUntil([&] { return browser.state() == QAbstractSocket::ConnectedState; }));
  browser.sendTextMessage(QStringLiteral("far"));
  EXPECT_TRUE(test::spinUntil([&] { return received == "echo:far"; }));
  browser.close();
  // Closing at the browser's end has to travel through all the gateways until the echo server has
  // no socket open.
  EXPECT_TRUE(test::spinUntil([&] { return echo.open() == 0; }));

  // Closes from the browser's side inwards, so no gateway loses its upstream while it is still
  // serving.
  test::runTask(client->close());
  test::runTask(session->close());
  test::runTask(adapter->close());
}

}  // namespace preview_remote_connection_test
}  // namespace trevix
