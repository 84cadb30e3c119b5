// The window's launch surface on the embedded backend, with the sign-in page in the program:
// signed out it shows that page, and the code the backend mails signs a new user in to the
// account scope. A backend server that cannot be reached is said so on the page at once.

#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/network/remote_backend.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/auth/email_otp_provider.h"
#include "shell/launch/launch_surface.h"
#include "shell/launch/window_scope.h"
#include "shell/sign_in/sign_in_services.h"
#include "shell/startup/shell_engine.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/views/launch_view.h"
#include "support/email_sign_in_fixture.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtQml/QJSValue>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class WindowSignInTest : public test::QuickFixture {
 protected:
  using BackendMaker = std::function<std::shared_ptr<Backend>(Clock&)>;
  // The embedded backend unless `makeBackend` gives another.
  explicit WindowSignInTest(BackendMaker makeBackend = {})
      : QuickFixture(std::make_shared<AppStringResolver>()), m_makeBackend(std::move(makeBackend)) {
    engine->rootContext()->setContextProperty(QStringLiteral("testLaunch"), launch);
    shellEngine->setBackend(backend);
    // Start-up with nobody signed in, then the window's scope, its sign-in services on the
    // window's engine, and its surface, as the program joins them.
    test::runTask(shellEngine->bootstrap()->initialize(std::nullopt));
    scope = WindowScope::create({.engine = shellEngine});
    SignInServices::install(*engine, {.session = scope->session(),
                                      .makeFlow = [this]() -> std::shared_ptr<EmailOtpProvider> {
                                        return scope->makeSignInFlow();
                                      }});
  }
  ~WindowSignInTest() override {
    launch->setSurface(nullptr);
    flushEvents();
    scope.reset();
    flushEvents();
  }

  void showSurface() {
    ASSERT_NE(show(QStringLiteral(R"(
      import TrevixShell
      AppTheme {
        palette: Quilm.darkPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        LaunchSurface { anchors.fill: parent; launch: testLaunch }
      })"),
                   800, 700),
              nullptr);
    launch->setSurface(scope->surface());
    advance(100ms);
  }

  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(
        test::findNamed(window()->contentItem(), QString::fromLatin1(name)));
  }
  bool shown(const char* name) const {
    QQuickItem* item = named(name);
    return item && item->isVisible();
  }
  void setText(const char* name, const QString& text) {
    ASSERT_NE(named(name), nullptr) << name;
    named(name)->setProperty("text", text);
  }
  void press(const char* name) {
    QQuickItem* button = named(name);
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(button->isEnabled()) << name;
    QJSValue action = button->property("action").value<QJSValue>();
    ASSERT_TRUE(action.isCallable()) << name;
    action.call();
  }
  // Moves on until `name` shows, within a bound for a backend that never answers.
  bool waitShown(const char* name) {
    for (int round = 0; round < 40 && !shown(name); ++round) advance(50ms);
    return shown(name);
  }
  // Whether a text of the window reads `text` and shows.
  bool showsText(const QString& text) const { return showsTextIn(window()->contentItem(), text); }
  static bool showsTextIn(QQuickItem* item, const QString& text) {
    if (!item->isVisible()) return false;
    if (item->inherits("QQuickText") && item->property("text").toString() == text) return true;
    const QList<QQuickItem*> children = item->childItems();
    return std::any_of(children.begin(), children.end(),
                       [&text](QQuickItem* child) { return showsTextIn(child, text); });
  }

  BackendMaker m_makeBackend;
  // A backend configured as a hosted one: the code goes to the mailbox only.
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::shared_ptr<Backend> backend =
      m_makeBackend ? m_makeBackend(clock) : connectEmbeddedBackend(server, clock, {});
  std::shared_ptr<ShellEngine> shellEngine = std::make_shared<ShellEngine>(
      ShellEngine::Services{.backendApp = nullptr,
                            .preferences = EmbeddedPreferencesStore::create(":memory:"),
                            .log = nullptr},
      clock);
  std::unique_ptr<WindowScope> scope;
  // The engine's: it goes with the views that read it.
  LaunchView* launch = new LaunchView(engine.get());
};

TEST_F(WindowSignInTest, SignedOutShowsTheSignInPageAndTheMailedCodeOpensTheAccountScope) {
  showSurface();
  EXPECT_EQ(launch->screen(), QStringLiteral("signIn"));
  ASSERT_TRUE(shown("trevix-code-sign-in-page"));
  EXPECT_FALSE(shown("trevix-code-sign-in-unavailable"));
  grab(QStringLiteral("window-sign-in-page"));

  const std::string address = "alice@example.com";
  setText("trevix-code-email", QString::fromStdString(address));
  press("trevix-code-email-submit");
  ASSERT_TRUE(waitShown("trevix-code-otp"));
  // Nothing is pre-filled from a hosted backend's answer.
  EXPECT_EQ(named("trevix-code-otp")->property("text").toString(), QString());

  setText("trevix-code-otp",
          QString::fromStdString(test::mailedCodeIn(server->mailboxFolder(), address)));
  press("trevix-code-otp-submit");
  // A new account names itself before it leaves the page.
  ASSERT_TRUE(waitShown("trevix-code-name"));
  setText("trevix-code-name", QStringLiteral("Alice"));
  press("trevix-code-name-submit");
  ASSERT_TRUE(waitShown("trevix-code-workspace"));

  EXPECT_FALSE(shown("trevix-code-sign-in-page"));
  EXPECT_EQ(scope->session()->state(), AuthStatus::setup);
  EXPECT_EQ(scope->session()->accountId(), backend->authentication().currentUser()->uid);
  EXPECT_NE(scope->surface()->bindings(), nullptr);
}

// A team's server address where nothing listens: a port that was just free.
std::string closedLoopbackUrl() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(probe.serverPort());
  probe.close();
  return url;
}

class UnreachableBackendSignInTest : public WindowSignInTest {
 protected:
  UnreachableBackendSignInTest()
      : WindowSignInTest(
            [](Clock& clock) { return connectRemoteBackend(closedLoopbackUrl(), clock); }) {}
};

// The clock stands still: only an answer that does not wait for a time-out reaches the page.
TEST_F(UnreachableBackendSignInTest, ContinueSaysAtOnceThatTheServiceCannotBeReached) {
  showSurface();
  ASSERT_TRUE(shown("trevix-code-sign-in-page"));
  setText("trevix-code-email", QStringLiteral("alice@example.com"));
  press("trevix-code-email-submit");
  const QString unreachable =
      QStringLiteral("Could not connect. Check your connection and try again.");
  ASSERT_TRUE(test::spinUntil([&] { return showsText(unreachable); }));
  EXPECT_FALSE(showsText(QStringLiteral("That code is no longer available. Request a new one.")));
  EXPECT_FALSE(shown("trevix-code-otp"));
  EXPECT_TRUE(named("trevix-code-email-submit")->isEnabled());
}

}  // namespace
}  // namespace trevix
