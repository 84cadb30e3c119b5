/*
 * Takes pictures of the sign-in page, compact and with its showcase, while the window around it
 * uses the dark and then the light palette. A stub transport answers at once, so the page reaches
 * its code step without a backend. Each palette gives six pictures: two compact ones, one for each
 * of the three slides, and a narrow one. Few properties are asserted, chiefly that the page stays
 * dark in both passes. The test needs a real X display and is skipped elsewhere.
 */
#include "gateway/workspace/rivu_client_cache.h"
#include "models/rivu_otp_challenge.h"
#include "quilm/engine/quilm_services.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/auth/email_otp_provider_impl.h"
#include "shell/sign_in/sign_in_services.h"
#include "shell/texts/app_string_resolver.h"
#include "support/fake_auth_gateway.h"
#include "support/gated_preferences.h"
#include "support/quick_fixture.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtQml/QJSValue>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Answers every request with a challenge and a development code, as a development backend does.
class ShownCodeTransport final : public RivuEmailOtpGateway {
 public:
  QCoro::Task<RivuOtpRequestResult> requestEmailOtp(std::string, std::string,
                                                    std::string) override {
    // The resend time is left empty and the development code is fixed, so the code step looks the
    // same in every run.
    co_return RivuOtpRequestResult{RivuOtpChallenge{"challenge", {}}, std::string("482913")};
  }
  QCoro::Task<RivuOtpVerificationResult> verifyEmailOtp(RivuEmailOtpVerification) override {
    // An empty result is enough, as the test stops at the code step and submits no code.
    co_return RivuOtpVerificationResult{};
  }
};

// The frame sets the window's palette through a property that the test flips, while the page fills
// the whole area above the background. A pixel near the corner therefore shows the page's own
// colour.
const char* const kFramedPage = R"qml(
  AppTheme {
    property bool dark: true
    palette: dark ? Quilm.darkPalette : Quilm.lightPalette
    Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
    Loader { anchors.fill: parent; source: "qrc:/qt/qml/TrevixSignIn/SignInPage.qml" }
  })qml";

// Installs the services in its constructor, so the page can be loaded straight away. The fields
// below are already initialized when the constructor body runs, which is why it can use the
// session.
class SignInScreenshotTest : public test::QuickFixture {
 protected:
  SignInScreenshotTest() : QuickFixture(std::make_shared<AppStringResolver>()) {
    services->setAnimationsDisabled(true);
    SignInServices::install(*engine, {.session = session, .makeFlow = [this] {
                                        EmailOtpProviderImpl::Services flow{
                                            .transport = std::make_shared<ShownCodeTransport>(),
                                            .session = session,
                                            .resolveDeviceId = []() -> QCoro::Task<std::string> {
                                              co_return "0123456789abcdef01234567";
                                            },
                                            .saveProfileName = [](std::string) -> QCoro::Task<void> {
                                              co_return;
                                            },
                                        };
                                        return std::shared_ptr<EmailOtpProvider>(
                                            EmailOtpProviderImpl::create(std::move(flow), clock));
                                      }});
  }

  // Skipping in SetUp keeps the test body from running. The message adds whatever reason the
  // application has stored for the X server not starting.
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
  }

  // Runs the button's action function directly, so no pointer position matters after a resize. It
  // does not look at the enabled state.
  void press(QQuickItem* root, const char* name) {
    auto* item = qobject_cast<QQuickItem*>(test::findNamed(root, QString::fromLatin1(name)));
    ASSERT_TRUE(item) << name;
    QJSValue action = item->property("action").value<QJSValue>();
    ASSERT_TRUE(action.isCallable()) << name;
    action.call();
    flushEvents();
  }

  std::shared_ptr<test::GatedPreferences> preferences = std::make_shared<test::GatedPreferences>();
  std::shared_ptr<AuthBootstrap> bootstrap =
      std::make_shared<AuthBootstrap>(preferences, RivuClientCache::create(preferences));
  std::shared_ptr<test::FakeAuthGateway> auth = std::make_shared<test::FakeAuthGateway>();
  std::shared_ptr<AuthSessionProviderImpl> session =
      AuthSessionProviderImpl::create(auth, bootstrap);
};

TEST_F(SignInScreenshotTest, ThePageCompactAndAsShowcaseUnderBothWindowPalettes) {
  for (const bool dark : {true, false}) {
    const QString palette = dark ? QStringLiteral("dark") : QStringLiteral("light");
    SCOPED_TRACE(palette.toStdString());
    // Too short for the showcase: the compact column.
    QQuickItem* root = showExposed(QString::fromLatin1(kFramedPage), 420, 500);
    // Each palette loads the page afresh, so the second pass starts again from the email step.
    ASSERT_NE(root, nullptr);
    root->setProperty("dark", dark);
    flushEvents();

    // The page keeps the dark palette whatever the window's. On a busy machine the X server may
    // show the window's new palette a few frames late, so the check waits for it, bounded.
    ASSERT_TRUE(test::findNamed(root, QStringLiteral("trevix-code-auth-compact")));
    const QDeadlineTimer bound(std::chrono::seconds(10));
    // Lightness runs from 0 to 255, and below 60 counts as dark. If the ten seconds run out, the
    // loop just ends and the check on the grabbed picture decides.
    while (window()->grabWindow().pixelColor(4, 4).lightness() >= 60 && !bound.hasExpired()) {
      flushEvents();
      QThread::msleep(10);
    }
    const QImage compact = grab(QStringLiteral("sign-in-compact-%1").arg(palette));
    EXPECT_LT(compact.pixelColor(4, 4).lightness(), 60);

    auto* email = test::findNamed(root, QStringLiteral("trevix-code-email"));
    ASSERT_TRUE(email);
    email->setProperty("text", QStringLiteral("alice@example.com"));
    press(root, "trevix-code-email-submit");
    grab(QStringLiteral("sign-in-compact-code-%1").arg(palette));

    resize(root, 1100, 900);
    ASSERT_TRUE(test::findNamed(root, QStringLiteral("trevix-code-auth-showcase")));
    for (const int slide : {0, 1, 2}) {
      // The dot selects the slide without a swipe, and with animations off the page is at rest
      // when the picture is taken.
      press(root, ("trevix-code-auth-dot-" + std::to_string(slide)).c_str());
      // Gives names such as "sign-in-showcase-0-dark", so no picture replaces another.
      const QImage shot = grab(QStringLiteral("sign-in-showcase-%1-%2").arg(slide).arg(palette));
      EXPECT_EQ(shot.width(), 1100);
    }
    // Narrow and tall: the stacked wordmark over the showcase.
    resize(root, 480, 860);
    // 480 is below the 520 width at which the wordmark stacks, and 860 is tall enough to keep the
    // showcase.
    grab(QStringLiteral("sign-in-showcase-narrow-%1").arg(palette));
  }
}

}  // namespace
}  // namespace trevix
