/*
 * Checks when a preview verification is served from the service's cache and when the backend is
 * asked again. The fixture signs in, scripts the backend's answer through expiresIn() and moves a
 * manual clock, so time passes only where the test says so. The call count runs on through the
 * whole test, which makes the steps depend on their order.
 */
#include "preview/gateway/preview_browser_verification_service.h"

#include "base/async/future.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/preview/rivu_live_preview_gateway_impl.h"
#include "support/embedded_backend_fixture.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace preview_browser_verification_test {

using namespace std::chrono_literals;

class PreviewBrowserVerificationTest : public test::EmbeddedBackendTest {
 protected:
  void SetUp() override { signIn("alice"); }

  // The backend's next verification expires `after` from now.
  void expiresIn(Duration after) {
    // The expiry is fixed when the answer is scripted, not when it is fetched, so expiresIn() has
    // to follow any advance() it should count from.
    const std::int64_t millis = (clock.now() + after).millisecondsSinceEpoch();
    callables->script("verifyPreviewBrowser", [millis](const Value&) {
      // The token carries the expiry, so verifications scripted for different moments compare
      // unequal.
      return Value{{"token", "token-" + std::to_string(millis)}, {"expireTimeMillis", millis}};
    });
  }
  std::size_t asked() const { return callables->calls.size(); }

  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  std::shared_ptr<PreviewBrowserVerificationService> service =
      PreviewBrowserVerificationService::create(
          clock, RivuLivePreviewGatewayImpl::create(withScriptedCallables(), clock, telemetry),
          "org-1", "project-1", "surface-1");
};

TEST_F(PreviewBrowserVerificationTest, AVerificationIsReusedWhileItHasMoreThan300SecondsLeft) {
  // One second above the limit: the second verify() must come from the cache.
  expiresIn(301s);
  const Value first = test::runTask(service->verify());
  EXPECT_EQ(first["token"],
            "token-" + std::to_string(first["expireTimeMillis"].get<std::int64_t>()));
  EXPECT_EQ(test::runTask(service->verify()), first);
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(
      callables->calls[0].payload,
      (Value{{"organizationId", "org-1"}, {"projectId", "project-1"}, {"surfaceId", "surface-1"}}));

  advance(1s);  // 300 s left: asked again
  expiresIn(3600s);
  const Value second = test::runTask(service->verify());
  EXPECT_NE(second, first);
  EXPECT_EQ(asked(), 2u);

  // Callers at once share one call; a failure keeps the cache as it was.
  advance(3400s);
  // 3600 - 3400 leaves 200 s, under the limit, so both calls below need the backend.
  callables->script("verifyPreviewBrowser", [](const Value&) -> Value {
    throw CallableError("unavailable", "The backend is away.");
  });
  // Both are started before the test waits on either, so the second meets the first one's call
  // still under way.
  const Future<Value> a = toFuture(service->verify());
  const Future<Value> b = toFuture(service->verify());
  ASSERT_TRUE(test::spinUntil([&] { return a.isDone() && b.isDone(); }));
  EXPECT_TRUE(a.hasError() && b.hasError());
  EXPECT_EQ(asked(), 3u);
}

}  // namespace preview_browser_verification_test
}  // namespace trevix
