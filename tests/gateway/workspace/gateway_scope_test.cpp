// The gateway scope: gateways made on first lookup by their interface, shared afterwards, and
// the sign-in and workspace gateways disposed with the scope.

#include "gateway/workspace/gateway_scope.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_write.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "gateway/auth/auth_gateway_impl.h"
#include "gateway/auth/rivu_email_otp_gateway.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway.h"
#include "gateway/preview/rivu_hosted_preview_gateway.h"
#include "gateway/preview/rivu_live_preview_gateway.h"
#include "gateway/preview/rivu_preview_surface_gateway.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "gateway/workspace/rivu_release_gateway_impl.h"
#include "gateway/workspace/rivu_usage_period_gateway_impl.h"
#include "support/embedded_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace trevix::test {
namespace {

// The scope is given only a backend and telemetry, with a log sink that discards its lines.
// Telemetry is declared first because the scope's initialiser reads it.
class GatewayScopeTest : public EmbeddedBackendTest {
 protected:
  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  // Held by a unique_ptr so that a test can end the scope in the middle and look at the gateways
  // it still holds.
  std::unique_ptr<GatewayScope> scope = std::make_unique<GatewayScope>(
      GatewayScopeServices{.backend = backend, .telemetry = telemetry}, clock);
};

// Asking isMade does not make anything, so it can be used before and after a lookup to see what
// that lookup brought into being.
TEST_F(GatewayScopeTest, GatewaysAreMadeOnFirstLookupAndSharedAfterwards) {
  EXPECT_FALSE(scope->isMade<RivuGateway>());
  EXPECT_FALSE(scope->isMade<AuthGateway>());
  const std::shared_ptr<RivuGateway> workspace = scope->get<RivuGateway>();
  EXPECT_EQ(scope->get<RivuGateway>(), workspace);
  // The workspace gateway was made from the scope's own lower gateways.
  EXPECT_TRUE(scope->isMade<AuthGateway>());
  // One lookup of the workspace gateway has made the gateways it depends on as well, without the
  // test asking for them.
  EXPECT_TRUE(scope->isMade<RivuFoundationGatewayImpl>());
  // The interface and the implementation type lead to the same object, so callers of either share
  // its state.
  EXPECT_EQ(scope->get<RivuFoundationGateway>(), scope->get<RivuFoundationGatewayImpl>());
  // The workspace gateway does not need this one, so it stays unmade until it is looked up below.
  EXPECT_FALSE(scope->isMade<RivuLivePreviewGateway>());

  EXPECT_NE(scope->get<RivuEmailOtpGateway>(), nullptr);
  EXPECT_NE(scope->get<RivuProjectConversationGateway>(), nullptr);
  EXPECT_NE(scope->get<RivuHostedPreviewGateway>(), nullptr);
  EXPECT_NE(scope->get<RivuLivePreviewGateway>(), nullptr);
  EXPECT_NE(scope->get<RivuPreviewSurfaceGateway>(), nullptr);
  // A gateway that nobody provided is reported by an exception and not by a null pointer, so
  // callers need no null check after get.
  EXPECT_THAT([&] { scope->get<RivuHostGateway>(); }, ThrowsCode("gateway_not_provided"));
  EXPECT_THAT([&] { scope->get<RivuUsagePeriodGatewayImpl>(); },
              ThrowsCode("gateway_not_provided"));
}

// Everything is looked up before the replacement is provided, so the test can compare the objects
// from before and after.
TEST_F(GatewayScopeTest, ProvidingTheSignInGatewayAgainKeepsWhatWasMadeFromIt) {
  const std::shared_ptr<AuthGateway> firstAuth = scope->get<AuthGateway>();
  const std::shared_ptr<RivuEmailOtpGateway> codes = scope->get<RivuEmailOtpGateway>();
  const std::shared_ptr<RivuGateway> workspace = scope->get<RivuGateway>();
  const std::shared_ptr<AuthGatewayImpl> replacement =
      AuthGatewayImpl::create(backend->services().authentication);
  // The factory returns the object made above, which lets the next line compare by identity.
  // Providing it changes later lookups of AuthGateway only; the gateways made earlier are kept and
  // not rebuilt.
  scope->provide<AuthGateway>([replacement](GatewayScope&) { return replacement; });
  EXPECT_EQ(scope->get<AuthGateway>(), replacement);
  EXPECT_EQ(scope->get<RivuEmailOtpGateway>(), codes);
  EXPECT_EQ(scope->get<RivuGateway>(), workspace);
  // The test created this gateway itself, so it also disposes it.
  replacement->dispose();
}

TEST_F(GatewayScopeTest, TheSignInAndWorkspaceGatewaysAreDisposedWithTheScope) {
  // These pointers keep both objects alive past the scope, so isDisposed can still be asked and
  // shows that the scope disposes them actively instead of merely letting go.
  const auto auth = std::static_pointer_cast<AuthGatewayImpl>(scope->get<AuthGateway>());
  const auto workspace =
      std::static_pointer_cast<RivuFoundationWorkspaceGateway>(scope->get<RivuGateway>());
  scope.reset();
  EXPECT_TRUE(auth->isDisposed());
  EXPECT_TRUE(workspace->isDisposed());
}

TEST_F(GatewayScopeTest, TheReleaseGatewayIsMadeOnceAndReadsTheScopesBackend) {
  EXPECT_FALSE(scope->isMade<RivuReleaseGateway>());
  const std::shared_ptr<RivuReleaseGateway> release = scope->get<RivuReleaseGateway>();
  EXPECT_EQ(scope->get<RivuReleaseGateway>(), release);
  EXPECT_NE(std::dynamic_pointer_cast<RivuReleaseGatewayImpl>(release), nullptr);

  // Someone is signed in before the policy is observed.
  signIn("reader");
  const Value policy{{"platform", "macos"},
                     {"channel", "stable"},
                     {"latestVersion", "1.0.0"},
                     {"latestBuildNumber", "42"},
                     {"updateFeedUrl", "https://updates.example.test/appcast.xml"},
                     {"updatedAtIso8601", "2026-03-01T10:00:00.000Z"}};
  // The policy is written on the server side, under the path for the "stable" channel, which is
  // the channel observed below.
  server->documents()->commitTrusted(
      {DocumentWrite{DocumentWrite::Kind::Set,
                     DocumentReference(RivuReleaseGatewayImpl::macPolicyPath("stable")),
                     SetMode::Overwrite,
                     documentDataFromValue(policy),
                     {}}},
      {});
  // Each call listens anew and waits for the first policy that is present; an empty value leaves
  // seen empty and the wait goes on. The subscription is declared after seen, so it ends before
  // the variable its callback writes to. If the wait runs out, an empty string is returned and the
  // optional is not dereferenced.
  const auto latestVersion = [&release] {
    std::optional<RivuAppReleasePolicy> seen;
    StreamSubscription subscription = release->observeMacPolicy("stable").listen(
        [&seen](const std::optional<RivuAppReleasePolicy>& value) { seen = value; });
    EXPECT_TRUE(spinUntil([&] { return seen.has_value(); }));
    return seen ? seen->latestVersion : std::string();
  };
  EXPECT_EQ(latestVersion(), "1.0.0");
  // Not disposed with the scope: whoever still holds it keeps a working gateway.
  scope.reset();
  // A second, new subscription after the scope has gone must still deliver the stored policy.
  EXPECT_EQ(latestVersion(), "1.0.0");
}

}  // namespace
}  // namespace trevix::test
