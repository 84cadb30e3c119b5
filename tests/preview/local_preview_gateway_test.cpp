/*
 * Drives IoLocalPreviewGateway over real HTTP requests and checks statuses, headers and bodies,
 * together with what reached the TestUpstream behind it. A test builds a gateway with make(),
 * starts it to learn its port, then sends raw requests to that port; updateUpstream() changes the
 * target or its state while the gateway runs. Some tests use the default gateway, which asks for a
 * session cookie, and others set localAccessOnly, which judges requests by Host and Origin
 * instead. Gateways and upstreams share the fixture's manual clock, so a session ages only when a
 * test advances it.
 */
#include "preview/gateway/io_local_preview_gateway.h"

#include "base/log.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "raw_http.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "test_upstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace trevix {
namespace local_preview_gateway_test {

using namespace std::chrono_literals;
using test::RawHeaders;
using test::RawResponse;
using test::TestUpstream;
using ::testing::HasSubstr;
using ::testing::Not;

// Default validator of make(): a test that wants a session has to pass its own. The parameter is
// taken by value, so the coroutine owns the string for as long as it runs.
QCoro::Task<bool> refuseEvery(std::string) {
  co_return false;
}

class LocalPreviewGatewayTest : public test::ManualClockTest {
 protected:
  // Builds a gateway without starting it. A bad upstream address does not surface here but when
  // start() is run, which UpstreamsMustBeLoopback relies on.
  std::shared_ptr<IoLocalPreviewGateway> make(std::string upstream,
                                              LocalPreviewGatewayOptions options = {},
                                              PreviewCapabilityValidator validate = refuseEvery) {
    LocalPreviewGatewayServices services{.clock = &clock,
                                         .browserOrigins = {},
                                         .liveSettings = {.quickTunnelDomain = "quick-tunnel.test",
                                                          .functionsHostDomain = "functions.test"},
                                         .log = nullptr};
    auto gateway = IoLocalPreviewGateway::create(services, std::move(upstream), std::move(validate),
                                                 std::move(options));
    // Keeps the gateway alive when a test drops the returned pointer, as make(uri)->start() does,
    // and lets TearDown close it.
    gateways.push_back(gateway);
    return gateway;
  }

  static std::uint16_t started(const std::shared_ptr<IoLocalPreviewGateway>& gateway) {
    const std::string uri = test::runTask(gateway->start());
    return static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
  }

  // Closes every gateway make() created, including those never started and those whose start
  // failed, so close() has to cope with both. It runs before the fixture's members are destroyed,
  // while the upstream still exists.
  void TearDown() override {
    for (const auto& gateway : gateways) test::runTask(gateway->close());
  }

  // Declared before the gateways, so it is destroyed after them.
  TestUpstream upstream{clock};
  std::vector<std::shared_ptr<IoLocalPreviewGateway>> gateways;
};

// The Accept header of a browser navigation. Accepting text/html is what separates a page from a
// script or other resource in these tests.
const RawHeaders kPage = {{"accept", "text/html,application/xhtml+xml"}};

// A gateway that wants a session cookie, asked without one.
TEST_F(LocalPreviewGatewayTest, WithoutASessionPagesGetTheRecoveryDocumentAndEverythingElse401) {
  const auto port = started(make(upstream.address()));
  struct Case {
    std::string method;
    std::string target;
    RawHeaders headers;
    int status;
    std::string bodyHas;
  };
  // Only a GET that accepts HTML gets a document. The POST and the heartbeat send the same Accept
  // header and are still answered 401, so the header alone is not enough.
  const std::vector<Case> cases = {
      {"GET", "/", kPage, 200, "data-trevix-preview-loading"},
      {"GET", "/deep/page?x=1", kPage, 200, "trevix_preview_access_attempts"},
      {"GET", "/main.js", {{"accept", "*/*"}}, 401, "Preview access required."},
      {"POST", "/api", kPage, 401, "Preview access required."},
      {"GET", "/.trevix/live-preview/heartbeat", kPage, 401, "Preview access required."},
      {"GET", "/.trevix/live-preview/client.js", {}, 401, "Preview access required."},
      {"GET", "/.trevix/live-preview/bootstrap", kPage, 200, "/.trevix/live-preview/redeem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const RawResponse response = test::rawRequest(port, c.method, c.target, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_THAT(response.body, HasSubstr(c.bodyHas));
    EXPECT_EQ(response.header("cache-control"), "no-store");
    if (c.target != "/.trevix/live-preview/bootstrap") {
      EXPECT_EQ(response.header("x-trevix-preview-access"), "required");
    }
    // The documents carry their scripts inline and may connect only to their own origin, which is
    // what this policy permits.
    if (c.status == 200) {
      EXPECT_EQ(response.header("content-security-policy"),
                "default-src 'none'; script-src 'unsafe-inline'; connect-src 'self'");
      EXPECT_EQ(response.header("referrer-policy"), "no-referrer");
    }
  }
  // No request was forwarded, whether it was answered with a document or with 401.
  EXPECT_TRUE(upstream.seen().empty());
}

// Accepts two exact strings. The one of 4096 characters sits on the length limit, and "explode"
// stands for a validator that fails rather than refuses.
QCoro::Task<bool> acceptOnly(std::string capability) {
  if (capability == "explode") throw Error("unavailable", "The backend is away.");
  co_return capability == std::string(4096, 'c') || capability == "good-capability";
}

TEST_F(LocalPreviewGatewayTest, ARedeemedCapabilityOpensAnEightHourSession) {
  const auto port = started(make(upstream.address(), {}, acceptOnly));
  struct Redemption {
    std::string body;
    int status;
  };
  // Blank bodies and a throwing validator end in 403, just like a refused capability. The length
  // limit shows between the last two: 4096 characters reach the validator and are accepted, while
  // 4097 give 502.
  for (const Redemption& r : std::vector<Redemption>{{"", 403},
                                                     {"  \n", 403},
                                                     {"bad-capability", 403},
                                                     {"explode", 403},
                                                     {std::string(4097, 'c'), 502},
                                                     {std::string(4096, 'c'), 204}}) {
    SCOPED_TRACE(r.body.substr(0, 20));
    const RawResponse answer = test::rawRequest(port, "POST", "/.trevix/live-preview/redeem",
                                                {{"content-type", "text/plain"}}, r.body);
    EXPECT_EQ(answer.status, r.status);
    // A cookie is set on success and on no other outcome.
    EXPECT_EQ(answer.header("set-cookie").has_value(), r.status == 204);
  }

  // acceptOnly compares exactly, so this passes only if the gateway trims the space and the
  // newline first.
  const RawResponse redeemed =
      test::rawRequest(port, "POST", "/.trevix/live-preview/redeem",
                       {{"content-type", "text/plain"}}, " good-capability\n");
  ASSERT_EQ(redeemed.status, 204);
  const std::string setCookie = redeemed.header("set-cookie").value_or("");
  // The 22 URL-safe base64 characters are the length of 16 bytes without padding, and 28800
  // seconds are 8 × 3600. The expression has to match the whole header, so an added or reordered
  // attribute fails the test.
  EXPECT_THAT(setCookie, ::testing::MatchesRegex(
                             "trevix_preview_session=[A-Za-z0-9_-]{22}; Max-Age=28800; Path=/; "
                             "Secure; HttpOnly; SameSite=Lax"));
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  // A stale cookie of the same name comes first, so the gateway must try each value and not stop
  // at the first.
  const RawHeaders withCookie = {{"cookie", "trevix_preview_session=stale; " + cookie}};

  EXPECT_EQ(test::rawRequest(port, "GET", "/", withCookie).body, "upstream");
  // With a live session there is nothing left to redeem, and the bootstrap route redirects to the
  // root page.
  EXPECT_EQ(test::rawRequest(port, "GET", "/.trevix/live-preview/bootstrap", withCookie)
                .header("location"),
            "/");
  // The upstream never sees the gateway's own cookie.
  EXPECT_EQ(upstream.seen().back().request.header("cookie"), std::nullopt);

  // The clock has stood still since the redemption, so this is the last microsecond of the
  // session. One microsecond later, at exactly 28800 s, it is over; the request in between did not
  // extend it.
  advance(28800s - 1us);
  EXPECT_EQ(test::rawRequest(port, "GET", "/", withCookie).status, 200);
  advance(1us);
  EXPECT_EQ(test::rawRequest(port, "GET", "/main.js", withCookie).status, 401);
}

// The Host rule of a local-access-only gateway: a page elsewhere that rebinds its own name to
// 127.0.0.1 reaches the listener with its own Host and is refused.
TEST_F(LocalPreviewGatewayTest, ALocalGatewayServesOnlyRequestsThatNameIt) {
  const auto gateway = make(upstream.address(), {.localAccessOnly = true});
  const auto port = started(gateway);
  const std::string own = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string host;
    std::string origin;
    bool preservePublicHost;
    int status;
  };
  const std::vector<Case> cases = {
      {own, "", false, 200},
      {"localhost:" + std::to_string(port), "", false, 200},
      {own, "http://" + own, false, 200},
      {own, "http://localhost:" + std::to_string(port), false, 200},
      {"rebound.example:" + std::to_string(port), "", false, 403},
      {"rebound.example:" + std::to_string(port), "http://rebound.example:" + std::to_string(port),
       false, 403},
      {own, "http://rebound.example", false, 403},
      {"127.0.0.1:1", "", false, 403},
      {"abc.quick-tunnel.test", "", false, 403},
      {"abc.quick-tunnel.test", "http://" + own, true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    // preservePublicHost belongs to the upstream settings and not to the request, so it is set
    // again before each case. The listener and its port stay the same.
    gateway->updateUpstream(upstream.address(), {.preservePublicHost = c.preservePublicHost});
    const RawResponse response =
        test::rawRequest(port, "GET", "/", {{"host", c.host}, {"origin", c.origin}});
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) EXPECT_EQ(response.body, "Preview origin required.");
  }
}

TEST_F(LocalPreviewGatewayTest, TheListenerAnswersWithItsIdentityAndIsProbedAsItself) {
  const auto gateway = make(upstream.address(), {.localAccessOnly = true});
  const auto port = started(gateway);
  // The listener route is exempt from the Host rule: this foreign Host would get 403 on "/".
  const RawResponse first = test::rawRequest(port, "GET", "/.trevix/live-preview/listener",
                                             {{"host", "anything.example"}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("cache-control"), "no-store");
  const Value body = Value::parse(first.body);
  EXPECT_THAT(body["listener"].get<std::string>(), ::testing::MatchesRegex("[A-Za-z0-9_-]{22}"));
  // The identity stays the same from one request to the next, so a probe can tell this listener
  // from another one on the same port.
  EXPECT_EQ(Value::parse(test::rawRequest(port, "GET", "/.trevix/live-preview/listener").body),
            body);
  EXPECT_TRUE(test::runTask(gateway->isListenerResponsive()));
  // With a responsive listener this must change nothing; the next check would notice a new port.
  test::runTask(gateway->ensureListening());
  EXPECT_EQ(gateway->localUri(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(test::rawRequest(port, "GET", "/.trevix/live-preview/other").status, 404);
}

TEST_F(LocalPreviewGatewayTest, HeartbeatsReportRevisionPortAndReadiness) {
  const auto gateway = make(upstream.address(), {.localAccessOnly = true});
  const auto port = started(gateway);
  // Each call sends a new heartbeat, so the helper always shows the gateway's current state.
  const auto heartbeat = [&] {
    return Value::parse(test::rawRequest(port, "POST", "/.trevix/live-preview/heartbeat").body);
  };
  // The revision is null until updateUpstream() names one, and the runtime is identified by the
  // upstream's port.
  EXPECT_EQ(heartbeat(),
            (Value{{"revision", nullptr}, {"runtime", upstream.port()}, {"ready", true}}));
  // One heartbeat cost one upstream request, since readiness is found by asking. The count is the
  // baseline for the next step.
  const std::size_t asked = upstream.seen().size();
  EXPECT_EQ(asked, 1u);

  gateway->updateUpstream(upstream.address(), {.sourceRevision = "abc123", .ready = false});
  EXPECT_EQ(heartbeat(),
            (Value{{"revision", "abc123"}, {"runtime", upstream.port()}, {"ready", false}}));
  EXPECT_EQ(upstream.seen().size(), asked);  // not asked while updating

  // A page asks while the runtime is replaced: the updating document, or a 503 to try again.
  const RawResponse page = test::rawRequest(port, "GET", "/", kPage);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("data-trevix-preview-updating"));
  const RawResponse script = test::rawRequest(port, "GET", "/main.js");
  EXPECT_EQ(script.status, 503);
  EXPECT_EQ(script.header("retry-after"), "2");
  EXPECT_EQ(script.body, "Preview is updating. Try again in a moment.");

  // Closing a second upstream after noting its address leaves a loopback address where nothing
  // answers.
  TestUpstream stopped(clock);
  const std::string gone = stopped.address();
  stopped.close();
  // The caller's ready flag does not settle the matter: the heartbeat still asks the upstream,
  // fails and reports false.
  gateway->updateUpstream(gone, {.ready = true});
  EXPECT_EQ(heartbeat()["ready"], false);
  EXPECT_THAT(gateway->ensureReady(),
              test::FailsWithCode("invalid_state", "The Preview server is unavailable."));
  // The gateway failing to reach its upstream: the updating document for pages, else 502.
  EXPECT_THAT(test::rawRequest(port, "GET", "/", kPage).body,
              HasSubstr("data-trevix-preview-updating"));
  const RawResponse failed = test::rawRequest(port, "GET", "/main.js");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "The local Preview service is unavailable.");

  // A chained gateway hands its heartbeats on.
  gateway->updateUpstream(upstream.address(), {.forwardHeartbeat = true});
  // The scripted answer differs from anything this gateway would report itself, so "inner" proves
  // that the upstream's body was passed back.
  upstream.respond(TestUpstream::answer(200, {{"content-type", "application/json"}},
                                        R"({"revision":"inner","runtime":1,"ready":true})"));
  EXPECT_EQ(heartbeat()["revision"], "inner");
  EXPECT_EQ(upstream.seen().back().request.method, "POST");
  EXPECT_EQ(upstream.seen().back().request.path, "/.trevix/live-preview/heartbeat");
}

QCoro::Task<Value> verification() {
  co_return Value{{"token", "t"}, {"expireTimeMillis", 5}};
}

TEST_F(LocalPreviewGatewayTest, OwnRoutesServeTheClientScriptAndTheBrowserVerification) {
  const auto gateway =
      make(upstream.address(), {.localAccessOnly = true, .verifyBrowser = verification});
  const auto port = started(gateway);
  const RawResponse script = test::rawRequest(port, "GET", "/.trevix/live-preview/client.js");
  EXPECT_EQ(script.header("content-type"), "application/javascript");
  EXPECT_THAT(script.body, HasSubstr("/.trevix/live-preview/heartbeat"));
  EXPECT_THAT(script.body, HasSubstr("trevixPreviewDismissInstalled"));
  // The loading overlay is left out of the plain script and comes only with the loading=flutter
  // query.
  EXPECT_THAT(script.body, Not(HasSubstr("trevix-preview-loading")));
  EXPECT_THAT(test::rawRequest(port, "GET", "/.trevix/live-preview/client.js?loading=flutter").body,
              HasSubstr("trevix-preview-loading"));

  // The verification route wants the gateway's own Origin: the same POST without one gets 403
  // below.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const RawResponse verified =
      test::rawRequest(port, "POST", "/.trevix/live-preview/app-check", {{"origin", own}});
  EXPECT_EQ(Value::parse(verified.body), (Value{{"token", "t"}, {"expireTimeMillis", 5}}));
  EXPECT_EQ(test::rawRequest(port, "POST", "/.trevix/live-preview/app-check").status, 403);
  EXPECT_EQ(test::rawRequest(port, "GET", "/.trevix/live-preview/nothing").body,
            "Preview route not found.");
  // Everything so far, the unknown route included, was answered by the gateway itself, so the
  // count of 1 further down belongs to the second gateway alone.
  EXPECT_TRUE(upstream.seen().empty());

  // Without a verification the route belongs to the upstream.
  const auto plain = make(upstream.address(), {.localAccessOnly = true});
  test::rawRequest(started(plain), "POST", "/.trevix/live-preview/app-check");
  ASSERT_EQ(upstream.seen().size(), 1u);
  EXPECT_EQ(upstream.seen()[0].request.path, "/.trevix/live-preview/app-check");
}

// An empty access is enough here, because the test is about remoteAccess being set and not about
// what it yields.
QCoro::Task<RivuLivePreviewAccess> noAccess() {
  co_return RivuLivePreviewAccess{};
}

TEST_F(LocalPreviewGatewayTest, UpstreamsMustBeLoopback) {
  // Each address breaks a different condition: a host that is not loopback, a scheme other than
  // http, user info, a fragment, and a private address that is still not loopback.
  for (const std::string uri : {"http://example.com", "ftp://127.0.0.1", "http://u:p@127.0.0.1:1",
                                "http://127.0.0.1:1/#top", "http://10.0.0.1:80"}) {
    SCOPED_TRACE(uri);
    EXPECT_THAT(make(uri)->start(),
                test::FailsWithCode("invalid_argument",
                                    "The Preview gateway upstream must be loopback HTTP."));
    // The same rule holds for later changes, but updateUpstream() throws directly where start()
    // fails through its task. The gateway here is valid and never started.
    EXPECT_THAT([&] { make(upstream.address())->updateUpstream(uri); },
                test::ThrowsCode("invalid_argument"));
  }
  // The upstream is acceptable, so the failure comes from asking for remote access without a saved
  // local address.
  EXPECT_THAT(make("http://127.0.0.1", {.remoteAccess = noAccess})->start(),
              test::FailsWithCode("invalid_state",
                                  "Remote Preview requires a saved local browser address."));
}

}  // namespace local_preview_gateway_test
}  // namespace trevix
