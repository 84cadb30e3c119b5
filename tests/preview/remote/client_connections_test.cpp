/*
 * Checks how a local gateway is started, shared, retried and closed for each profile key of a
 * remote preview. A test upstream plays the far end behind a TLS relay, and the fixture's
 * relayReady flag decides whether it answers as ready. Each open is given an access callback that
 * counts its calls and returns an address on the relay, so the tests can compare how much asking
 * one open caused. The gateway count shows whether a start was shared, dropped after a failure or
 * ended by the close.
 */
#include "preview/remote/platform_preview_client_connections.h"

#include "base/async/future.h"
#include "preview/gateway/preview_browser_origin.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "preview/test_upstream.h"
#include "preview/tls_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace client_connections_test {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

using test::TestUpstream;
using test::TlsRelay;
using Exchange = std::shared_ptr<HttpServerExchange>;

// The exchange is taken by value, so the coroutine frame keeps it alive until the awaited end has
// finished.
QCoro::Task<void> answerRelay(Exchange exchange, bool ready) {
  if (exchange->request().path == "/.trevix/live-preview/redeem") {
    exchange->setStatus(204);
    exchange->addHeader("set-cookie", "trevix_preview_session=relay; Max-Age=600; Path=/; Secure");
    co_await exchange->end();
    co_return;
  }
  exchange->setStatus(200);
  exchange->setHeader("content-type", "application/json");
  co_await exchange->end(ready ? R"({"ready":true})" : R"({"ready":false})");
}

class ClientConnectionsTest : public test::ManualClockTest {
 protected:
  ClientConnectionsTest() {
    // The flag is read again for each request, so a test can flip it between two opens and the
    // next answer follows it.
    relayEnd.respond([this](Exchange exchange) { return answerRelay(exchange, relayReady); });
  }

  std::shared_ptr<PlatformPreviewClientConnections> connections() {
    return PlatformPreviewClientConnections::create(
        {.clock = &clock,
         .browserOrigins = origins,
         .liveSettings = {.quickTunnelDomain = TlsRelay::kDomain, .functionsHostDomain = "f.test"},
         .log = nullptr});
  }

  PreviewClientConnections::RemoteAccess access() {
    // The lambda is a plain function that passes `this` to a static coroutine. If it were the
    // coroutine itself, its capture would live in the closure, which may be gone before the task
    // ends.
    return [this]() -> QCoro::Task<RivuLivePreviewAccess> { return next(this); };
  }
  static QCoro::Task<RivuLivePreviewAccess> next(ClientConnectionsTest* test) {
    ++test->asked;
    co_return RivuLivePreviewAccess{
        .requestId = "request-1",
        .capability = "capability",
        .bootstrapUrl = TlsRelay::bootstrapUrl("far", "capability"),
        .expiresAtIso8601 = "2030-01-01T00:00:00.000Z"};
  }

  // Only the project varies, so equal projects mean one profile: p1 gives
  // ["account","org","p1","primary"].
  static std::string key(const std::string& project) {
    return "[\"account\",\"org\",\"" + project + "\",\"primary\"]";
  }

  test::TempDir registry;
  std::shared_ptr<PreviewBrowserOrigin> origins =
      std::make_shared<PreviewBrowserOrigin>(clock, registry.path());
  TestUpstream relayEnd{clock};
  // The relay needs the upstream's port, so relayEnd must stay declared before it, just as
  // registry stays before origins.
  TlsRelay relay{relayEnd.port()};
  bool relayReady = true;
  int asked = 0;
};

TEST_F(ClientConnectionsTest, OneGatewayServesEachProfileUntilAllCloseTogether) {
  const auto clients = connections();
  // Both opens are started before either is waited for, so the second has to join a start that may
  // still be under way.
  auto first = toFuture<std::string>(clients->open(access(), key("p1")));
  auto second = toFuture<std::string>(clients->open(access(), key("p1")));
  ASSERT_TRUE(test::spinUntil([&] { return first.isDone() && second.isDone(); }));
  EXPECT_EQ(first.result(), second.result());
  EXPECT_THAT(first.result(), ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(clients->gatewayCount(), 1u);
  // The profile's origin is stable: opening again gives the same address.
  EXPECT_EQ(test::runTask(clients->open(access(), key("p1"))), first.result());
  const std::string other = test::runTask(clients->open(access(), key("p2")));
  EXPECT_NE(other, first.result());
  EXPECT_EQ(clients->gatewayCount(), 2u);

  test::runTask(clients->close());
  EXPECT_EQ(clients->gatewayCount(), 0u);
  // Closing is final: a later open, even for a key that worked before, is refused and creates no
  // gateway.
  EXPECT_THAT(clients->open(access(), key("p1")),
              FailsWithCode("invalid_state", "Preview is closed."));
  EXPECT_EQ(clients->gatewayCount(), 0u);
}

TEST_F(ClientConnectionsTest, OnlyAGatewayThatRanBeforeIsStartedAfreshOnce) {
  const auto clients = connections();
  // This success gives p1 its earlier run. The key p2 has none, which is the only difference
  // between the two failures below.
  test::runTask(clients->open(access(), key("p1")));
  relayReady = false;
  int before = asked;
  EXPECT_THAT(clients->open(access(), key("p1")),
              FailsWithCode("invalid_state", "The Mac has not finished preparing Preview. Try again."));
  const int withRetry = asked - before;
  EXPECT_EQ(clients->gatewayCount(), 0u);

  before = asked;
  EXPECT_THAT(clients->open(access(), key("p2")),
              FailsWithCode("invalid_state", "The Mac has not finished preparing Preview. Try again."));
  const int withoutRetry = asked - before;
  EXPECT_EQ(clients->gatewayCount(), 0u);
  // The retried key asked for one more fresh start's accesses.
  EXPECT_GT(withRetry, withoutRetry);

  // A failed start does not block its key: p2 opens as soon as the relay answers ready.
  relayReady = true;
  EXPECT_THAT(test::runTask(clients->open(access(), key("p2"))),
              ::testing::StartsWith("http://127.0.0.1:"));
  test::runTask(clients->close());
}

}  // namespace client_connections_test
}  // namespace trevix
