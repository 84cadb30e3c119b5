/*
 * Drives the sign-in page, loaded from its QML resource, and checks what it shows, what it sends
 * and how it lays itself out. Tests install a flow on the engine first and load the page second,
 * then set properties or send events and read items back by object name. A request made on the
 * page runs through the flow to a scripted transport, which records it and signs a user in on the
 * same fake gateway that the session watches. Time comes from the fixture's clock, so countdowns
 * and animation are stepped by hand. One derived fixture swaps the scripted parts for an embedded
 * backend and reads the code from its mailbox folder.
 */
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/async/future.h"
#include "gateway/auth/auth_gateway_impl.h"
#include "gateway/auth/rivu_email_otp_gateway_impl.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "models/rivu_otp_challenge.h"
#include "quilm/environment/media_environment.h"
#include "quilm/engine/quilm_services.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/auth/email_otp_provider_impl.h"
#include "shell/sign_in/auth_wordmark_painter.h"
#include "shell/sign_in/sign_in_services.h"
#include "shell/texts/app_string_resolver.h"
#include "support/fake_auth_gateway.h"
#include "support/gated_preferences.h"
#include "support/quick_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtQml/QJSValue>
#include <QtQml/QQmlEngine>
#include <QtGui/QKeyEvent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// The one-time code transport of these tests: answers with a scripted challenge (and development
// code), can hold a request at a gate, and signs the scripted user in on a verification.
class ScriptedCodeTransport final : public RivuEmailOtpGateway {
 public:
  explicit ScriptedCodeTransport(std::shared_ptr<test::FakeAuthGateway> auth)
      : m_auth(std::move(auth)) {}

  QCoro::Task<RivuOtpRequestResult> requestEmailOtp(std::string, std::string email,
                                                    std::string) override {
    // Recorded before the wait at the gate, so a test can see a request that is still held.
    requested.push_back(email);
    if (gate) co_await gate->future();
    // The count already includes this request, so the ids run "challenge-1", "challenge-2" and so
    // on.
    RivuOtpChallenge challenge{"challenge-" + std::to_string(requested.size()), resendAt};
    co_return RivuOtpRequestResult{std::move(challenge), developmentCode};
  }
  // Accepts whatever code it is given and records it, so the tests judge the code by what arrived
  // here. The user is set on the gateway before the answer returns, so the flow finds a signed-in
  // user when it resumes.
  QCoro::Task<RivuOtpVerificationResult> verifyEmailOtp(
      RivuEmailOtpVerification verification) override {
    verified.push_back(verification.code);
    m_auth->setUser("alice");
    co_return RivuOtpVerificationResult{"org-alice", newAccount};
  }

  // Without a value the answer carries no code and the code field has nothing to be filled from.
  std::optional<std::string> developmentCode;
  // ISO 8601 time on the test clock from which a new code may be requested. Left empty, the resend
  // button is enabled at once.
  std::string resendAt;
  // Must be set before the request it is to hold, since the request looks at it only once;
  // completing it lets the request go on.
  std::optional<Completer<void>> gate;
  bool newAccount = false;
  std::vector<std::string> requested;
  std::vector<std::string> verified;

 private:
  // The same object as the fixture's gateway, so a verification here is visible to the session and
  // to the test.
  std::shared_ptr<test::FakeAuthGateway> m_auth;
};

// Holds a complete sign-in set-up over fakes, with helpers that find page items by name and act on
// them. A test calls installFlow, then showPage; the other helpers search below the loaded page
// and need it to be there.
class SignInPageTest : public test::QuickFixture {
 protected:
  SignInPageTest() : QuickFixture(std::make_shared<AppStringResolver>()) {
    // Without animation a layout or page change reaches its end value at once, so a test can
    // compare exact numbers right after flushing events.
    services->setAnimationsDisabled(true);
  }
  ~SignInPageTest() override {
    // The page and its flow go before the session they listen to.
    m_page = nullptr;
  }

  // Registers the session and a factory for the flow. The factory holds its own references to the
  // transport and session, but reaches the clock and the saved names through the fixture, so it
  // must not run after the fixture is gone.
  void installFlow(std::shared_ptr<RivuEmailOtpGateway> codes,
                   std::shared_ptr<AuthSessionProviderImpl> on) {
    SignInServices::install(
        *engine, {.session = on, .makeFlow = [this, codes, on]() -> std::shared_ptr<EmailOtpProvider> {
                    EmailOtpProviderImpl::Services flow{
                        .transport = codes,
                        .session = on,
                        .resolveDeviceId = []() -> QCoro::Task<std::string> {
                          // A fixed id, returned without waiting, so only the transport can hold a
                          // request up.
                          co_return "0123456789abcdef01234567";
                        },
                        .saveProfileName = [this](std::string name) -> QCoro::Task<void> {
                          savedNames.push_back(name);
                          co_return;
                        },
                    };
                    return EmailOtpProviderImpl::create(std::move(flow), clock);
                  }});
  }

  // The page as the window's chain loads it: by its address.
  QQuickItem* showPage(int width = 420, int height = 480) {
    auto* loader = show(QStringLiteral(
                            "Loader { source: \"qrc:/qt/qml/TrevixSignIn/SignInPage.qml\" }"),
                        width, height);
    // The loader has no item if the page failed to load. A gtest ASSERT cannot be used in a
    // function that returns a value, so the failure is recorded and null is returned.
    m_page = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    EXPECT_TRUE(m_page) << "the page did not load";
    if (m_page) m_page->setSize(QSizeF(width, height));
    flushEvents();
    return m_page;
  }
  // Window, loader and page are each sized by hand, the same way showPage sizes the page, so that
  // all three agree before the layout is read.
  void resize(int width, int height) {
    window()->resize(width, height);
    m_page->parentItem()->setSize(QSizeF(width, height));
    m_page->setSize(QSizeF(width, height));
    flushEvents();
  }

  // Searches afresh on each call, because a layout change can remove an item or build it anew.
  // Null means that there is no such item, which some tests check for on purpose.
  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(m_page, QString::fromLatin1(name)));
  }
  // Qt's visibility takes in the ancestors, so an item inside a hidden parent counts as not shown.
  // An item that does not exist gives false too.
  bool shown(const char* name) const {
    QQuickItem* item = named(name);
    return item && item->isVisible();
  }
  // An item that does not exist also gives an empty string, so check that it is shown before
  // expecting empty text.
  QString textOf(const char* name) const {
    QObject* item = named(name);
    return item ? item->property("text").toString() : QString();
  }
  // Writes the property directly instead of typing. A failed ASSERT leaves only this helper, and
  // the test itself goes on.
  void setText(const char* name, const QString& text) {
    ASSERT_TRUE(named(name)) << name;
    named(name)->setProperty("text", text);
  }
  // Calls the button's action function instead of clicking. That call would work on a disabled
  // button as well, so the enabled state is asserted first. Events are flushed so that the result
  // has reached the page when the helper returns.
  void press(const char* name) {
    QQuickItem* button = named(name);
    ASSERT_TRUE(button) << name;
    ASSERT_TRUE(button->isEnabled()) << name;
    QJSValue action = button->property("action").value<QJSValue>();
    ASSERT_TRUE(action.isCallable()) << name;
    action.call();
    flushEvents();
  }
  QObject* flow() const { return m_page->property("flow").value<QObject*>(); }

  // The order of these fields matters, as each initializer reads earlier ones: the bootstrap needs
  // the preferences, the session needs the gateway and the bootstrap, and the transport needs the
  // gateway.
  std::shared_ptr<test::GatedPreferences> preferences = std::make_shared<test::GatedPreferences>();
  std::shared_ptr<AuthBootstrap> bootstrap =
      std::make_shared<AuthBootstrap>(preferences, RivuClientCache::create(preferences));
  std::shared_ptr<test::FakeAuthGateway> auth = std::make_shared<test::FakeAuthGateway>();
  std::shared_ptr<AuthSessionProviderImpl> session =
      AuthSessionProviderImpl::create(auth, bootstrap);
  std::shared_ptr<ScriptedCodeTransport> transport = std::make_shared<ScriptedCodeTransport>(auth);
  std::vector<std::string> savedNames;

 private:
  QQuickItem* m_page = nullptr;
};

TEST_F(SignInPageTest, AnAddressGetsACodeStepPrefilledWithTheDevelopmentCodeAndSignsIn) {
  transport->developmentCode = "246810";
  installFlow(transport, session);
  showPage();
  EXPECT_TRUE(shown("trevix-code-email"));
  EXPECT_TRUE(shown("trevix-code-email-submit"));
  EXPECT_FALSE(shown("trevix-code-otp"));

  setText("trevix-code-email", QStringLiteral(" Alice@Example.com "));
  press("trevix-code-email-submit");
  ASSERT_EQ(transport->requested.size(), 1u);
  // The spaces around the address are trimmed and its capitals lowered before the transport sees
  // it.
  EXPECT_EQ(transport->requested[0], "alice@example.com");
  EXPECT_TRUE(shown("trevix-code-otp"));
  EXPECT_TRUE(named("trevix-code-otp")->property("focused").toBool());
  EXPECT_FALSE(shown("trevix-code-email-submit"));
  EXPECT_EQ(textOf("trevix-code-otp"), QStringLiteral("246810"));
  EXPECT_EQ(textOf("trevix-code-otp-emulator"), QStringLiteral("Emulator code: 246810"));

  // The field keeps digits only, six at most.
  setText("trevix-code-otp", QStringLiteral("12a34"));
  EXPECT_EQ(textOf("trevix-code-otp"), QStringLiteral("1234"));

  // A new challenge resets the field to its development code.
  transport->developmentCode = "135791";
  // No resend time was scripted, so the button is already enabled, as the helper demands.
  press("trevix-code-otp-resend");
  EXPECT_EQ(textOf("trevix-code-otp"), QStringLiteral("135791"));

  press("trevix-code-otp-submit");
  ASSERT_EQ(transport->verified.size(), 1u);
  EXPECT_EQ(transport->verified[0], "135791");
  EXPECT_EQ(auth->currentUser()->uid, "alice");
}

// The whole form works from the keyboard: Tab leaves a field for its button, Space presses it.
TEST_F(SignInPageTest, TabMovesFromEachFieldToItsButtonAndSpacePressesIt) {
  installFlow(transport, session);
  showPage();
  // Sends the press and the release straight to the window, which passes them to the item with
  // active focus, so the real focus chain is under test.
  const auto key = [this](Qt::Key which) {
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent event(type, which, Qt::NoModifier);
      QCoreApplication::sendEvent(window(), &event);
    }
    flushEvents();
  };
  // Focus may rest on an inner item of a control, so this walks up through the parents until it
  // meets the named one. With no focus at all it gives false.
  const auto focusWithin = [this](const char* name) {
    for (QQuickItem* at = window()->activeFocusItem(); at; at = at->parentItem()) {
      if (at == named(name)) return true;
    }
    return false;
  };
  // The focus goes to the inner editor, and the field reports it through its own property.
  named("trevix-code-email")->property("editor").value<QQuickItem*>()->forceActiveFocus();
  ASSERT_TRUE(named("trevix-code-email")->property("focused").toBool());
  setText("trevix-code-email", QStringLiteral("alice@example.com"));
  key(Qt::Key_Tab);
  EXPECT_TRUE(focusWithin("trevix-code-email-submit"));
  key(Qt::Key_Space);
  ASSERT_EQ(transport->requested.size(), 1u);
  ASSERT_TRUE(shown("trevix-code-otp"));

  setText("trevix-code-otp", QStringLiteral("123456"));
  ASSERT_TRUE(named("trevix-code-otp")->property("focused").toBool());
  key(Qt::Key_Tab);
  EXPECT_TRUE(focusWithin("trevix-code-otp-resend") || focusWithin("trevix-code-otp-submit"));
  // Back to the field, then on past the resend button to the submit button.
  for (int i = 0; i < 4 && !focusWithin("trevix-code-otp-submit"); ++i) key(Qt::Key_Tab);
  // The loop above stops after four Tabs, so a broken focus chain fails here instead of looping
  // forever.
  ASSERT_TRUE(focusWithin("trevix-code-otp-submit"));
  // Return must press the focused button as Space did on the email step.
  key(Qt::Key_Return);
  EXPECT_EQ(transport->verified, (std::vector<std::string>{"123456"}));
}

TEST_F(SignInPageTest, ANewAddressGetsANewCodeBeforeAnyVerification) {
  installFlow(transport, session);
  showPage();
  setText("trevix-code-email", QStringLiteral("alice@example.com"));
  press("trevix-code-email-submit");
  ASSERT_TRUE(shown("trevix-code-otp"));
  setText("trevix-code-email", QStringLiteral("bob@example.com"));
  setText("trevix-code-otp", QStringLiteral("123456"));
  press("trevix-code-otp-submit");
  // Six digits were entered, yet nothing is verified: the challenge belongs to the earlier
  // address, so the submit turns into a request for the new one.
  EXPECT_TRUE(transport->verified.empty());
  ASSERT_EQ(transport->requested.size(), 2u);
  EXPECT_EQ(transport->requested[1], "bob@example.com");
}

TEST_F(SignInPageTest, AnErrorStandsUnderTheFieldItConcerns) {
  installFlow(transport, session);
  showPage();
  // Looks only below the given field, so an error under the other field cannot be mistaken for
  // this one. An error item that is hidden or not there counts as no error.
  const auto errorUnder = [this](const char* field) {
    QObject* error = test::findNamed(named(field), QStringLiteral("quilm-text-field-error"));
    return error && error->property("visible").toBool() ? error->property("text").toString()
                                                        : QString();
  };
  setText("trevix-code-email", QStringLiteral("not an address"));
  press("trevix-code-email-submit");
  // A malformed address is turned down before it reaches the transport.
  EXPECT_TRUE(transport->requested.empty());
  EXPECT_EQ(errorUnder("trevix-code-email"), QStringLiteral("Enter a valid email address."));

  setText("trevix-code-email", QStringLiteral("alice@example.com"));
  press("trevix-code-email-submit");
  EXPECT_EQ(errorUnder("trevix-code-email"), QString());

  // With a challenge, a failure of the code step stands under the code field.
  setText("trevix-code-otp", QStringLiteral("123"));
  press("trevix-code-otp-submit");
  EXPECT_TRUE(transport->verified.empty());
  EXPECT_EQ(errorUnder("trevix-code-otp"),
            QStringLiteral("Enter the six-digit code from your email."));
  EXPECT_EQ(errorUnder("trevix-code-email"), QString());
}

TEST_F(SignInPageTest, WhileBusyEveryFieldAndButtonIsDisabledAndThePrimaryButtonSpins) {
  // Holds the coming request open, so the busy state lasts until the test completes the gate.
  transport->gate = Completer<void>();
  installFlow(transport, session);
  showPage();
  setText("trevix-code-email", QStringLiteral("alice@example.com"));
  press("trevix-code-email-submit");
  EXPECT_TRUE(flow()->property("busy").toBool());
  for (const char* control : {"trevix-code-email", "trevix-code-email-submit"}) {
    EXPECT_FALSE(named(control)->isEnabled()) << control;
  }
  QQuickItem* submit = named("trevix-code-email-submit");
  const auto spinner = [submit] {
    QObject* progress = test::findNamed(submit, QStringLiteral("trevix-code-auth-progress"));
    return progress && progress->property("visible").toBool();
  };
  EXPECT_TRUE(spinner());

  transport->gate->complete();
  // Lets the held request resume and the page take in the answer before the state is read.
  flushEvents();
  EXPECT_FALSE(flow()->property("busy").toBool());
  EXPECT_TRUE(named("trevix-code-otp")->isEnabled());
  EXPECT_TRUE(named("trevix-code-email")->isEnabled());
}

TEST_F(SignInPageTest, TheResendButtonCountsDownOnTheClock) {
  transport->resendAt = (clock.now() + 30s).toIso8601();
  installFlow(transport, session);
  showPage();
  setText("trevix-code-email", QStringLiteral("alice@example.com"));
  press("trevix-code-email-submit");
  QQuickItem* resend = named("trevix-code-otp-resend");
  ASSERT_TRUE(resend);
  EXPECT_FALSE(resend->isEnabled());
  // The text shows one second more than the time left: 30 s left reads 31, and after 10 s the 20 s
  // left read 21.
  EXPECT_EQ(resend->property("tooltip").toString(), QStringLiteral("Send a new code in 31s"));

  advance(10s);
  EXPECT_EQ(resend->property("tooltip").toString(), QStringLiteral("Send a new code in 21s"));
  EXPECT_FALSE(resend->isEnabled());

  // 10 s and 21 s make 31 s, one second past the resend time, and the button is free again.
  advance(21s);
  EXPECT_TRUE(resend->isEnabled());
  EXPECT_EQ(resend->property("tooltip").toString(), QStringLiteral("Send a new code"));
}

TEST_F(SignInPageTest, ANewAccountNamesItselfOnTheCompactNameStep) {
  transport->newAccount = true;
  installFlow(transport, session);
  // Large enough for the showcase, so when it disappears on the name step the step is the cause
  // and not the size.
  showPage(800, 900);
  EXPECT_TRUE(shown("trevix-code-auth-showcase"));

  setText("trevix-code-email", QStringLiteral("alice@example.com"));
  press("trevix-code-email-submit");
  setText("trevix-code-otp", QStringLiteral("123456"));
  press("trevix-code-otp-submit");
  ASSERT_TRUE(flow()->property("profileStep").toBool());

  // The name step withholds the showcase and shows its prompt instead of the wordmark.
  EXPECT_FALSE(named("trevix-code-auth-showcase"));
  EXPECT_TRUE(shown("trevix-code-auth-compact"));
  EXPECT_TRUE(shown("trevix-code-auth-name-prompt"));
  EXPECT_FALSE(shown("trevix-code-auth-wordmark"));
  EXPECT_FALSE(shown("trevix-code-email"));
  EXPECT_TRUE(shown("trevix-code-name-skip"));

  setText("trevix-code-name", QStringLiteral("Alice"));
  press("trevix-code-name-submit");
  // The name arrives through the flow's save callback, which the fixture records.
  EXPECT_EQ(savedNames, std::vector<std::string>{"Alice"});
}

TEST_F(SignInPageTest, TheLayoutFollowsTheWindowTheKeyboardAndTheWordmarkStacks) {
  installFlow(transport, session);
  showPage(800, 900);
  EXPECT_TRUE(shown("trevix-code-auth-showcase"));
  QQuickItem* wordmark = named("trevix-code-auth-wordmark-canvas");
  ASSERT_TRUE(wordmark);
  EXPECT_DOUBLE_EQ(wordmark->height(), 64);

  // 519 high is too short for the showcase; 520 is enough.
  resize(800, 519);
  EXPECT_FALSE(named("trevix-code-auth-showcase"));
  EXPECT_TRUE(shown("trevix-code-auth-compact"));
  resize(800, 520);
  EXPECT_TRUE(shown("trevix-code-auth-showcase"));

  // An on-screen keyboard over the window withholds the showcase.
  services->media().setKeyboardInset(300);
  flushEvents();
  // 900 less an inset of 300 leaves 600, still above the 520 limit, so the keyboard itself
  // withholds the showcase and not the height that remains.
  EXPECT_FALSE(named("trevix-code-auth-showcase"));
  services->media().setKeyboardInset(0);
  flushEvents();
  EXPECT_TRUE(shown("trevix-code-auth-showcase"));

  // Below 520 wide "Rivu" stacks under the product word, 88 high (at once: reduced motion).
  resize(500, 900);
  // Looked up again because the showcase was taken away and rebuilt since the first lookup, so the
  // earlier pointer may no longer be valid.
  wordmark = named("trevix-code-auth-wordmark-canvas");
  ASSERT_TRUE(wordmark);
  EXPECT_DOUBLE_EQ(wordmark->property("stackAmount").toDouble(), 1);
  EXPECT_DOUBLE_EQ(wordmark->height(), 88);
  resize(600, 900);
  EXPECT_DOUBLE_EQ(named("trevix-code-auth-wordmark-canvas")->height(), 53);
}

// Compares the bounding boxes of both outlines with fixed design coordinates. The second word
// starts at 298.2, which is 14.1 after the first one ends at 284.1, so its spacing is part of the
// path.
TEST(SignInWordmarkOutlinesTest, TheOutlinesFillTheirDesignBounds) {
  AuthWordmarkPainter outlines;
  const QRectF product = outlines.trevixPath().boundingRect();
  const QRectF rivu = outlines.spacedRivuPath().boundingRect();
  const struct {
    double actual, expected;
  } edges[] = {{product.left(), 0},     {product.top(), 0},
               {product.right(), 284.1}, {product.bottom(), 92.627},
               {rivu.left(), 298.2},     {rivu.top(), 0},
               {rivu.right(), 549.232},  {rivu.bottom(), 72.803}};
  for (const auto& edge : edges) EXPECT_NEAR(edge.actual, edge.expected, 0.01);
}

TEST_F(SignInPageTest, TheCarouselLoopsAndRecentresWithoutChangingTheSlide) {
  installFlow(transport, session);
  showPage(800, 900);
  QQuickItem* carousel = named("trevix-code-auth-showcase");
  ASSERT_TRUE(carousel);
  // Pages map to the three slides by remainder: 3000 % 3 is 0, so the carousel opens on slide 0
  // with many pages to either side.
  EXPECT_DOUBLE_EQ(carousel->property("currentPage").toDouble(), 3000);

  // Swiping right from slide 0 shows slide 2: the loop wraps.
  drag(QPoint(150, 400), QPoint(650, 400));
  EXPECT_DOUBLE_EQ(carousel->property("currentPage").toDouble(), 2999);
  // 2999 % 3 is 2.
  EXPECT_EQ(carousel->property("selectedPage").toInt(), 2);
  drag(QPoint(650, 400), QPoint(150, 400));
  EXPECT_DOUBLE_EQ(carousel->property("currentPage").toDouble(), 3000);

  const auto dot = [this](int slide) {
    return named(("trevix-code-auth-dot-" + std::to_string(slide)).c_str());
  };
  press(("trevix-code-auth-dot-" + std::to_string(2)).c_str());
  // The dot picks the page for slide 2 in the current group of three: 3000 + 2.
  EXPECT_DOUBLE_EQ(carousel->property("currentPage").toDouble(), 3002);
  EXPECT_TRUE(named("trevix-code-auth-slide-2")->isVisible());
  EXPECT_FALSE(named("trevix-code-auth-slide-1")->isVisible());
  // From slide 2 the first dot goes back two pages, not on to the next group.
  press("trevix-code-auth-dot-0");
  EXPECT_DOUBLE_EQ(carousel->property("currentPage").toDouble(), 3000);
  EXPECT_TRUE(dot(0));

  // Far from 3000 (after many swipes), the end of a scroll jumps back near it on the same slide.
  QQuickItem* pager = named("trevix-code-auth-pager");
  // A page is one pager width, so this offset stands for page 3010. Since 3010 % 3 is 1,
  // recentring must land on 3001, which shows the same slide.
  pager->setProperty("contentX", pager->width() * 3010);
  // Writing the offset is not a scroll that ends, so the step is invoked by hand.
  QMetaObject::invokeMethod(carousel, "recenterLoop");
  flushEvents();
  EXPECT_DOUBLE_EQ(carousel->property("currentPage").toDouble(), 3001);
  EXPECT_EQ(carousel->property("selectedPage").toInt(), 1);
}

TEST_F(SignInPageTest, TheTicketQueueIsAStillPictureUnderReducedMotion) {
  installFlow(transport, session);
  showPage(800, 900);
  QObject* queue = test::findNamed(named("trevix-code-auth-slide-2"),
                                   QStringLiteral("trevix-code-auth-ticket-queue"));
  ASSERT_TRUE(queue);
  QObject* controller = queue->property("controller").value<QObject*>();
  // A second passes on the clock and the value must stay at 0, since motion is still disabled.
  advance(1s);
  EXPECT_DOUBLE_EQ(controller->property("value").toDouble(), 0);
  const QVariantList cards = controller->property("cards").toList();
  ASSERT_EQ(cards.size(), 7);
  std::vector<double> progress;
  for (const QVariant& card : cards) progress.push_back(card.toMap()[QStringLiteral("progress")].toDouble());
  // The cards come from the bottom slot to the top one, so the furthest progress stands last.
  EXPECT_EQ(progress, (std::vector<double>{0, 0, 0, 0, 0.14, 0.32, 0.52}));

  // With motion the cycle runs on the clock.
  services->setAnimationsDisabled(false);
  flushEvents();
  // Half of the 3400 ms cycle, hence a value near 0.5.
  advance(1700ms);
  EXPECT_NEAR(controller->property("value").toDouble(), 0.5, 0.01);
}

TEST_F(SignInPageTest, ThePageWaitsWhileTheSessionPreparesTheSignedInAccount) {
  installFlow(transport, session);
  showPage();
  EXPECT_FALSE(shown("trevix-code-auth-loading"));
  // Signed in: the session prepares the account, and the page shows its loader meanwhile.
  preferences->close();
  auth->setUser("alice");
  const Future<bool> prepared = session->prepareAuthentication();
  flushEvents();
  EXPECT_TRUE(flow()->property("preparing").toBool());
  EXPECT_TRUE(shown("trevix-code-auth-loading"));
  EXPECT_FALSE(shown("trevix-code-email"));
  preferences->open();
  flushEvents();
  EXPECT_TRUE(prepared.isDone());
  EXPECT_FALSE(flow()->property("preparing").toBool());
}

// The code a hosted backend mails is never pre-filled: only a gateway made for development hands
// one on, whatever the backend puts in its answer.
class SignInPageHostedTest : public SignInPageTest {
 protected:
  // Builds a second gateway and session on top of the embedded backend, sharing only the base
  // fixture's bootstrap and clock. Tests here must pass this session to installFlow, not the base
  // one.
  SignInPageHostedTest() {
    EmbeddedBackendConfiguration configuration;
    configuration.developmentMode = true;  // the answer carries the code all the same
    server = EmbeddedBackendServer::open(configuration, clock);
    backend = connectEmbeddedBackend(server, clock, {});
    backendAuth = AuthGatewayImpl::create(backend->services().authentication);
    backendSession = AuthSessionProviderImpl::create(backendAuth, bootstrap);
  }

  // Returns the code from the last message to the address, by file path. The paths are sorted
  // because a directory is listed in no fixed order.
  std::string mailedCode(const std::string& address) {
    std::vector<std::filesystem::path> messages;
    for (const auto& entry : std::filesystem::directory_iterator(server->mailboxFolder())) {
      messages.push_back(entry.path());
    }
    std::sort(messages.begin(), messages.end());
    const std::regex code("Your code is ([0-9]{6})\\.");
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      QFile file(QString::fromStdString(it->string()));
      if (!file.open(QIODevice::ReadOnly)) continue;
      const std::string message = file.readAll().toStdString();
      std::smatch match;
      // The message must begin with the whole "To:" line, newline included, so a longer address
      // that merely starts the same does not match.
      if (message.find("To: " + address + "\n") == 0 && std::regex_search(message, match, code)) {
        return match[1];
      }
    }
    ADD_FAILURE() << "no message to " << address;
    return {};
  }

  // Fields are destroyed in reverse order, so the session and gateway let go of the backend before
  // the server reference is dropped.
  std::shared_ptr<EmbeddedBackendServer> server;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<AuthGatewayImpl> backendAuth;
  std::shared_ptr<AuthSessionProviderImpl> backendSession;
};

TEST_F(SignInPageHostedTest, NoCodeIsPrefilledAndTheMailedCodeSignsIn) {
  installFlow(std::make_shared<RivuEmailOtpGatewayImpl>(backendAuth, backend->services().functions),
              backendSession);
  showPage();
  setText("trevix-code-email", QStringLiteral("alice@example.com"));
  press("trevix-code-email-submit");
  // The backend's answer may take several turns, so the clock moves on in 50 ms steps, 20 at most,
  // which is one second of test time.
  for (int round = 0; round < 20 && !shown("trevix-code-otp"); ++round) advance(50ms);
  ASSERT_TRUE(shown("trevix-code-otp"));
  // Checked only after the field is known to be shown, as a field that is not there would read as
  // empty too.
  EXPECT_EQ(textOf("trevix-code-otp"), QString());
  EXPECT_FALSE(shown("trevix-code-otp-emulator"));

  setText("trevix-code-otp", QString::fromStdString(mailedCode("alice@example.com")));
  press("trevix-code-otp-submit");
  // Verification is waited for with the same bound; the user appears once the backend has accepted
  // the mailed code.
  for (int round = 0; round < 20 && !backendAuth->currentUser(); ++round) advance(50ms);
  EXPECT_TRUE(backendAuth->currentUser());
}

}  // namespace
}  // namespace trevix
