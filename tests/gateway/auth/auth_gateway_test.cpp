/*
 * Drives the authentication gateway against the embedded backend and checks the state it
 * publishes. A test puts a user's profile on the server, signs in with a custom token or through
 * the fixture, and compares the gateway's phase, name and e-mail. The gateway listens to the
 * backend's authentication client, so changes made through that client reach it as well. Observers
 * get the current state on listening, later states as they happen, and a completion when the
 * gateway is disposed.
 */
#include "gateway/auth/auth_gateway_impl.h"

#include "backend/api/backend_error.h"
#include "support/embedded_backend_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;
using test::spinUntil;

class AuthGatewayTest : public test::EmbeddedBackendTest {
 protected:
  void SetUp() override {
    // The client reports its first state (nobody kept) before the tests start.
    bool started = false;
    auto subscription = backend->authentication().authStateChanges().listen(
        [&started](const std::optional<AuthUser>&) { started = true; });
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a client
    // whose first state has not arrived.
    ASSERT_TRUE(spinUntil([&] { return started; }));
  }

  std::shared_ptr<AuthGatewayImpl> makeGateway() {
    // Each gateway wraps the fixture's one authentication service, so it shares its session with
    // sign-ins made through the backend directly.
    return AuthGatewayImpl::create(backend->services().authentication);
  }

  static GatewayAuthState authenticated(std::optional<std::string> name,
                                        std::optional<std::string> email) {
    return GatewayAuthState{GatewayAuthPhase::authenticated, std::move(name), std::move(email)};
  }
};

TEST_F(AuthGatewayTest, ACustomTokenSignInPublishesTheUsersNameOrTheEmailsLocalPart) {
  const struct {
    std::optional<std::string> displayName;
    std::optional<std::string> email;
    GatewayAuthState state;
  } cases[] = {
      {" Alice ", " Alice@Example.COM ", authenticated("Alice", "alice@example.com")},
      {"", "bob.b@example.com", authenticated("bob.b", "bob.b@example.com")},
      {std::nullopt, "  @example.com", authenticated(std::nullopt, "@example.com")},
      {std::nullopt, std::nullopt, authenticated(std::nullopt, std::nullopt)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string uid = "user" + std::to_string(n++);
    server->auth()->setUserProfile(AuthUser{uid, c.displayName, c.email});
    auto gateway = makeGateway();
    runTask(gateway->signInWithCustomToken(customToken(uid)));
    EXPECT_EQ(gateway->currentState(), c.state) << uid;
    EXPECT_EQ(gateway->currentUser()->uid, uid);
    // Signing out ends the round, so the next case starts from the idle state with a fresh
    // gateway.
    runTask(gateway->signOut());
    EXPECT_EQ(gateway->currentState(), GatewayAuthState::idle());
  }
}

TEST_F(AuthGatewayTest, ObserversStartWithTheCurrentStateAndFollowTheClient) {
  server->auth()->setUserProfile(AuthUser{"alice", std::string("Alice"), "alice@example.com"});
  auto gateway = makeGateway();
  std::vector<GatewayAuthState> early;
  StreamSubscription earlySubscription =
      gateway->observeState().listen([&early](const GatewayAuthState& s) { early.push_back(s); });
  // The first state arrives during listen() itself, so no events need to be flushed before this
  // check.
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0], GatewayAuthState::idle());

  runTask(gateway->signInWithCustomToken(customToken("alice")));
  std::vector<GatewayAuthState> late;
  StreamSubscription lateSubscription =
      gateway->observeState().listen([&late](const GatewayAuthState& s) { late.push_back(s); });
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0], authenticated("Alice", "alice@example.com"));

  // A sign-out through the client itself (another part of the engine) reaches the gateway.
  runTask(backend->authentication().signOut());
  EXPECT_EQ(gateway->currentState(), GatewayAuthState::idle());
  EXPECT_EQ(early.back(), GatewayAuthState::idle());
  EXPECT_EQ(late.back(), GatewayAuthState::idle());
  // Signed in, then out: the session changed twice.
  EXPECT_EQ(gateway->sessionRevision(), 2);
}

TEST_F(AuthGatewayTest, AKeptSignInIsPublishedWithoutTheEmailFallback) {
  server->auth()->setUserProfile(AuthUser{"carol", std::string(""), "Carol@Example.com"});
  signIn("carol");
  auto gateway = makeGateway();
  // An empty stored name stays absent for a session that existed before the gateway, where a
  // sign-in through the gateway would have published "carol". The address is lower-cased on this
  // path too.
  EXPECT_EQ(gateway->currentState(), authenticated(std::nullopt, "carol@example.com"));
}

TEST_F(AuthGatewayTest, AFailedSignInLeavesTheStateAlone) {
  auto gateway = makeGateway();
  // The failure surfaces when the task is run, and the state must still be idle afterwards, with
  // no half-finished sign-in showing.
  EXPECT_THROW(runTask(gateway->signInWithCustomToken("forged")), BackendError);
  EXPECT_EQ(gateway->currentState(), GatewayAuthState::idle());
  EXPECT_FALSE(gateway->currentUser());
}

TEST_F(AuthGatewayTest, DisposingStopsPublishing) {
  auto gateway = makeGateway();
  bool done = false;
  std::vector<GatewayAuthState> seen;
  StreamSubscription listening = gateway->observeState().listen(
      [&seen](const GatewayAuthState& s) { seen.push_back(s); }, {}, [&done] { done = true; });
  // Disposing completes the stream, so the done callback, the third argument of listen(), has run
  // by the time dispose() returns.
  gateway->dispose();
  EXPECT_TRUE(done);
  signIn("dave");
  // The one state seen is the idle one delivered on listening. The later sign-in changes the
  // client's session but no longer the gateway's state.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(gateway->currentState(), GatewayAuthState::idle());
}

}  // namespace
}  // namespace trevix
