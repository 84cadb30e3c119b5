/*
 * Runs gateway start-up on an embedded backend and checks which steps happen, in which order, and
 * what becomes of the stored backend marker. Both recording doubles append to one Steps vector
 * owned by the fixture, so a single comparison shows the order across the app and App Check. Two
 * further tests skip start-up and call reconcileFirebaseAuthBackend directly, comparing a stored
 * marker with the project id and watching whether the sign-in survives.
 */
#include "gateway/core/gateway.h"

#include "backend/api/app_check.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/core/gateway_backend_app.h"
#include "gateway/core/gateway_firebase_environment.h"
#include "support/embedded_backend_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;

// The steps start-up takes, in order, as the app and App Check see them.
using Steps = std::vector<std::string>;

class RecordingAppCheck final : public AppCheck {
 public:
  explicit RecordingAppCheck(Steps& steps) : m_steps(steps) {}
  QCoro::Task<void> activate() override {
    m_steps.push_back("app check");
    // Comes after the push, so a failing activation still leaves its step in the record.
    if (fail) throw Error("app_check_failed", "No attestation.");
    co_return;
  }
  QCoro::Task<std::optional<std::string>> token() override { co_return std::nullopt; }
  bool fail = false;

 private:
  Steps& m_steps;
};

class RecordingApp final : public GatewayBackendApp {
 public:
  RecordingApp(Steps& steps, std::shared_ptr<Backend> backend)
      : m_steps(steps), m_backend(std::move(backend)) {}
  // Hands out a copy and keeps m_backend filled, because one test starts the gateway twice with
  // the same app and the second call needs the backend too.
  QCoro::Task<std::shared_ptr<Backend>> initializeApp(TrevixRivuFirebaseOptions options) override {
    m_steps.push_back("app " + options.projectId);
    std::shared_ptr<Backend> backend = m_backend;  // GCC 12 moves from a returned member
    co_return backend;
  }
  void enableRealtimePersistence() override { m_steps.push_back("realtime persistence on"); }
  void setDocumentPersistenceEnabled(bool enabled) override {
    m_steps.push_back(std::string("document persistence ") + (enabled ? "on" : "off"));
  }

 private:
  Steps& m_steps;
  std::shared_ptr<Backend> m_backend;
};

class GatewayStartupTest : public test::EmbeddedBackendTest {
 protected:
  std::shared_ptr<Backend> startingBackend() {
    Backend::Services services = backend->services();
    services.appCheck = appCheck;
    return std::make_shared<Backend>(std::move(services));
  }

  std::optional<std::string> marker() const {
    return preferences->getString(GatewayFirebaseEnvironment::kAuthBackendKey);
  }
  void storeMarker(const std::string& value) {
    runTask(preferences->load());
    runTask(
        preferences->setString(std::string(GatewayFirebaseEnvironment::kAuthBackendKey), value));
  }

  // Id from the fixed options, which appears in the app step. The embedded backend has its own id,
  // "trevix-rivu-test", and the marker gets that one.
  const std::string project = TrevixRivuFirebaseOptions::currentPlatform().projectId;
  // Declaration order matters: appCheck and app hold references to steps, and the initialiser of
  // app calls startingBackend(), which reads appCheck. Moving app up would use members before they
  // are constructed.
  Steps steps;
  std::shared_ptr<RecordingAppCheck> appCheck = std::make_shared<RecordingAppCheck>(steps);
  std::shared_ptr<EmbeddedPreferencesStore> preferences =
      EmbeddedPreferencesStore::create(":memory:");
  RecordingApp app{steps, startingBackend()};
};

TEST_F(GatewayStartupTest, StartUpRunsItsStepsInOrder) {
  const auto started = runTask(Gateway::initialize(app, *preferences));
  EXPECT_EQ(started->identity().projectId, "trevix-rivu-test");
  EXPECT_EQ(steps, (Steps{"app " + project, "app check", "document persistence on"}));
  // The marker names the backend in use, not the fixed options.
  EXPECT_EQ(marker(), "trevix-rivu-test");

  steps.clear();
  runTask(Gateway::initialize(
      app, *preferences,
      {.firestorePersistenceEnabled = false, .realtimeDatabasePersistenceEnabled = true}));
  // Realtime persistence leaves a step when switched on and none in the default start above, while
  // the document setting is passed on either way.
  EXPECT_EQ(steps, (Steps{"app " + project, "app check", "realtime persistence on",
                          "document persistence off"}));
}

TEST_F(GatewayStartupTest, AFailedStepEndsStartUp) {
  appCheck->fail = true;
  EXPECT_THROW(runTask(Gateway::initialize(app, *preferences)), Error);
  EXPECT_EQ(steps, (Steps{"app " + project, "app check"}));
  // The failure ends start-up before the persistence steps and before a marker is written.
  EXPECT_FALSE(marker());
}

TEST_F(GatewayStartupTest, AMarkerOfAnotherProjectEndsTheKeptSignIn) {
  const struct {
    std::optional<std::string> stored;
    bool signedIn;
    bool signedOut;
  } cases[] = {
      {std::nullopt, true, false},            // first launch
      {"trevix-rivu-embedded", true, false},  // the same project
      {"other-project", true, true},
      {"other-project", false, false},
      {"   ", true, false},  // blanks count as absent
      {" trevix-rivu-embedded ", true, false},
  };
  for (const auto& c : cases) {
    // Store and sign-in carry over from row to row, so both are put into a known state before the
    // call.
    runTask(preferences->remove(std::string(GatewayFirebaseEnvironment::kAuthBackendKey)));
    if (c.stored) storeMarker(*c.stored);
    if (c.signedIn) {
      signIn("alice");
    } else {
      runTask(backend->authentication().signOut());
    }
    runTask(GatewayFirebaseEnvironment::reconcileFirebaseAuthBackend(
        *preferences, backend->authentication(), "trevix-rivu-embedded"));
    // For the third row this is true && !true, so nobody may be signed in. A blank or missing
    // marker does not count as another project, so those rows keep alice.
    EXPECT_EQ(backend->authentication().currentUser().has_value(), c.signedIn && !c.signedOut)
        << c.stored.value_or("(none)");
    // The same project (even with blanks around it) is left as it was stored.
    const bool same = c.stored && text::trim(*c.stored) == "trevix-rivu-embedded";
    EXPECT_EQ(marker(), same ? *c.stored : std::string("trevix-rivu-embedded"));
  }
}

TEST_F(GatewayStartupTest, AMismatchActionReplacesTheSignOut) {
  storeMarker("other-project");
  signIn("alice");
  bool ran = false;
  auto onMismatch = [&ran]() -> QCoro::Task<void> {
    ran = true;
    co_return;
  };
  runTask(GatewayFirebaseEnvironment::reconcileFirebaseAuthBackend(
      *preferences, backend->authentication(), "trevix-rivu-embedded", onMismatch));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(backend->authentication().currentUser());
  // The marker moves to the new project even though the action, not a sign-out, dealt with the
  // mismatch.
  EXPECT_EQ(marker(), "trevix-rivu-embedded");
}

}  // namespace
}  // namespace trevix
