// The in-app preview browser's navigation and readiness on virtual time against a fake page
// view: ready on the probe's answer, the 60 s limit with its retry, one recovery through the
// owner's fresh address, a kept page refreshed when it shows again, suspension with the
// application, and answers of an older navigation dropped.

#include "base/async/stream.h"
#include "preview/pages/preview_page_scripts.h"
#include "preview/screens/browser_state.h"
#include "preview/screens/fake_browser_surface.h"
#include "support/manual_clock_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace browser_state_test {

using test::FakeBrowserSurface;
using ::testing::HasSubstr;

constexpr const char* kPage = "http://127.0.0.1:4100/app";
constexpr const char* kFresh = "http://127.0.0.1:4100/app?fresh=1";

// Runs the browser on a manual clock with a fake page view. The view records loads and scripts and
// holds each probe until the test answers it: 0 means loading, 1 ready, 2 unavailable and 3
// stalled. A test therefore decides the order in which answers, timers and reports arrive.
class BrowserStateTest : public test::ManualClockTest {
 protected:
  void TearDown() override {
    // The browser is disposed of while the view, the state stream and the counters captured by its
    // callbacks still exist.
    if (browser) browser->dispose();
  }

  // A browser over the embedded view (the host program has no native one), shown.
  void open(BrowserProperties properties = {.url = kPage, .interactive = true},
            bool withRecover = true) {
    BrowserCallbacks callbacks{
        .onPageReady = [this] { ++pageReadyCalls; },
    };
    // Whether onRecover is set decides how a failure goes on: with it the browser asks for a fresh
    // address, without it the failure is shown directly.
    if (withRecover) {
      callbacks.onRecover = [this]() -> QCoro::Task<std::string> {
        ++recoverCalls;
        // Returns without waiting for anything, so a recovery is complete when the call that
        // caused it returns, and the tests can check its effects on the next line.
        co_return recoverAddress;
      };
    }
    browser = BrowserState::create({.clock = &clock,
                                    .nativeAvailable = []() -> QCoro::Task<bool> { co_return false; },
                                    .applicationStates = states.stream(),
                                    .changed = [this] { ++rebuilds; }},
                                   std::move(properties), std::move(callbacks));
    browser->start();
    // The native check has already answered no at this point. Without the wish for an embedded
    // view, attaching one would test nothing.
    ASSERT_TRUE(browser->wantsEmbeddedView());
    browser->attachSurface(surface);
  }

  // Reports the end of a document, which makes the browser send its readiness probe. The address
  // must match the active navigation, or the report is ignored.
  void finishDocument(const std::string& url = kPage) { browser->reportFinished(url); }

  std::shared_ptr<FakeBrowserSurface> surface = std::make_shared<FakeBrowserSurface>();
  StreamController<Qt::ApplicationState> states{StreamKind::Broadcast};
  std::shared_ptr<BrowserState> browser;
  std::string recoverAddress = kFresh;
  int pageReadyCalls = 0;
  int recoverCalls = 0;
  int rebuilds = 0;
};

// Follows one navigation through loading and stalled answers to ready. The next probe is sent 250
// ms after an answer, so none is waiting at 249 ms and one is there a millisecond later.
TEST_F(BrowserStateTest, PollsEveryQuarterSecondUntilThePageAnswersReady) {
  open();
  ASSERT_EQ(surface->loads.size(), 1u);
  // The loaded address carries an extra theme parameter, so the loads are matched by a part of the
  // address and not compared with kPage.
  EXPECT_THAT(surface->loads[0], HasSubstr("trevixPreviewTheme="));
  EXPECT_TRUE(browser->showsLoadingLayer());

  finishDocument();
  ASSERT_TRUE(surface->answer(0));  // loading
  EXPECT_EQ(surface->waitingProbes(), 0u);
  advance(std::chrono::milliseconds(249));
  EXPECT_EQ(surface->waitingProbes(), 0u);
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(surface->answer(3));  // stalled keeps polling
  advance(BrowserState::kReadinessInterval);
  ASSERT_TRUE(surface->answer(1));

  EXPECT_FALSE(browser->loading());
  EXPECT_FALSE(browser->showsLoadingLayer());
  EXPECT_EQ(pageReadyCalls, 1);
  // Goes past the 60 s limit to show that a ready page has ended it. A limit left running would
  // put a failure over a working page.
  advance(std::chrono::seconds(61));
  EXPECT_FALSE(browser->failureMessage().has_value());
}

// The page's message alone does not complete the navigation. It only brings the probe forward, and
// the probe's answer decides.
TEST_F(BrowserStateTest, AReadyMessageBeforeTheDocumentFinishedProbesAtOnce) {
  open();
  browser->reportReadiness("ready");
  ASSERT_TRUE(surface->answer(1));
  EXPECT_FALSE(browser->loading());
  EXPECT_EQ(pageReadyCalls, 1);
}

TEST_F(BrowserStateTest, TheNavigationLimitShowsTheFailureAndRetryRecoversWithAFreshAddress) {
  open();
  finishDocument();
  // 240 rounds of 250 ms make exactly 60 s, the navigation limit, with the page answering
  // "loading" all the way.
  for (int i = 0; i < 240; ++i) {
    surface->answer(0);
    advance(BrowserState::kReadinessInterval);
  }
  EXPECT_EQ(browser->failureKind(), PreviewBrowserFailureKind::takingLonger);
  EXPECT_EQ(browser->shownFailure(), "Preview could not finish loading");
  EXPECT_FALSE(browser->loading());
  // A probe may still be waiting from the last round. Its answer is given without a check, because
  // only the absence of further probes matters.
  surface->answer(0);
  advance(std::chrono::seconds(5));
  EXPECT_EQ(surface->waitingProbes(), 0u) << "polling stops with the failure";

  // The retry asks the owner for a new address instead of loading the old one again, so the second
  // load carries the fresh parameter.
  browser->retry();
  EXPECT_EQ(recoverCalls, 1);
  EXPECT_FALSE(browser->recovering());
  EXPECT_TRUE(browser->loading());
  EXPECT_EQ(browser->activeNavigationUrl(), kFresh);
  ASSERT_EQ(surface->loads.size(), 2u);
  EXPECT_THAT(surface->loads[1], HasSubstr("fresh=1"));
}

// The first unavailable answer starts a recovery by itself. The fresh page fails in the same way,
// and a second automatic recovery is withheld, since a page that stays down would otherwise cause
// an endless loop.
TEST_F(BrowserStateTest, AnUnavailablePageRecoversOnceThenShowsTheFailure) {
  open();
  finishDocument();
  ASSERT_TRUE(surface->answer(2));
  EXPECT_EQ(recoverCalls, 1);
  EXPECT_EQ(browser->activeNavigationUrl(), kFresh);

  finishDocument(kFresh);
  ASSERT_TRUE(surface->answer(2));
  EXPECT_EQ(recoverCalls, 1);
  EXPECT_EQ(browser->failureKind(), PreviewBrowserFailureKind::pageUnavailable);
  EXPECT_FALSE(browser->loading());

  // A later ready answer still completes the navigation.
  browser->reportReadiness("ready");
  ASSERT_TRUE(surface->answer(1));
  EXPECT_FALSE(browser->failureMessage().has_value());
  EXPECT_EQ(pageReadyCalls, 1);
}

TEST_F(BrowserStateTest, AFailedRecoveryIsRecordedAndTheNextShowingForcesAnother) {
  open();
  // The owner still returns an address, but loading it fails. The recovery itself has therefore
  // failed, which has its own failure kind.
  surface->failLoads = true;
  browser->reportFailed("net::ERR_CONNECTION_REFUSED");
  EXPECT_EQ(recoverCalls, 1);
  EXPECT_EQ(browser->failureKind(), PreviewBrowserFailureKind::recoveryFailed);
  EXPECT_EQ(browser->failureMessage(), "The page could not be loaded.");

  surface->failLoads = false;
  // Hiding and showing the browser allows one more recovery, although the automatic one has been
  // used. Each update passes a complete set of callbacks, so onRecover is given both times.
  browser->update({.url = kPage, .interactive = true, .visible = false}, {
      .onRecover = [this]() -> QCoro::Task<std::string> {
        ++recoverCalls;
        co_return recoverAddress;
      }});
  browser->update({.url = kPage, .interactive = true}, {
      .onRecover = [this]() -> QCoro::Task<std::string> {
        ++recoverCalls;
        co_return recoverAddress;
      }});
  EXPECT_EQ(recoverCalls, 2);
  EXPECT_FALSE(browser->failureMessage().has_value());
  EXPECT_TRUE(browser->loading());
}

// With no way to recover, each error becomes the shown failure, and the latest matching one
// replaces the one before.
TEST_F(BrowserStateTest, WithoutRecoveryANavigationErrorShowsItsTrimmedMessage) {
  open({.url = kPage, .interactive = true}, false);
  browser->reportFailed("  refused  ");
  EXPECT_EQ(browser->failureMessage(), "refused");
  EXPECT_EQ(browser->failureKind(), PreviewBrowserFailureKind::pageUnavailable);
  // The fragment is ignored when addresses are compared, so "#top" still counts as the active
  // page.
  browser->reportHttpError(502, std::string(kPage) + "#top");
  EXPECT_EQ(browser->failureMessage(), "HTTP 502");
  browser->reportHttpError(404, std::nullopt);
  EXPECT_EQ(browser->failureMessage(), "HTTP 502") << "an error without an address never matches";
}

// A page that was already ready is kept while hidden. On showing, the owner is asked for its
// current address: the same one leaves the page in place, another one starts a new navigation.
TEST_F(BrowserStateTest, AKeptPageIsRefreshedWhenShownAgainAndFollowsAFreshAddress) {
  open();
  finishDocument();
  ASSERT_TRUE(surface->answer(1));
  BrowserCallbacks callbacks{.onRecover = [this]() -> QCoro::Task<std::string> {
                               ++recoverCalls;
                               co_return recoverAddress;
                             },
                             .onPageReady = [this] { ++pageReadyCalls; }};
  browser->update({.url = kPage, .interactive = true, .visible = false}, callbacks);
  EXPECT_TRUE(surface->ranScript(PreviewPageScripts::suspend()));
  // Twice the navigation limit passes while the page is hidden, and no failure may appear.
  advance(std::chrono::seconds(120));
  EXPECT_FALSE(browser->failureMessage().has_value());

  recoverAddress = kPage;  // the same address: the page stays
  // The number of loads is noted before the page is shown, so that both "no new load" and "exactly
  // one more" can be checked against it.
  const std::size_t loads = surface->loads.size();
  browser->update({.url = kPage, .interactive = true}, callbacks);
  EXPECT_TRUE(surface->ranScript(PreviewPageScripts::resume()));
  EXPECT_EQ(recoverCalls, 1);
  EXPECT_EQ(surface->loads.size(), loads);
  EXPECT_FALSE(browser->loading());
  // A kept page reports ready again when it is shown, although nothing was loaded, so the owner
  // must accept repeated calls.
  EXPECT_GE(pageReadyCalls, 2);

  browser->update({.url = kPage, .interactive = true, .visible = false}, callbacks);
  recoverAddress = kFresh;
  browser->update({.url = kPage, .interactive = true}, callbacks);
  EXPECT_EQ(browser->activeNavigationUrl(), kFresh);
  EXPECT_TRUE(browser->loading());
  EXPECT_EQ(surface->loads.size(), loads + 1);
}

// The suspension begins while a probe is waiting. It has to drop that probe's answer, stop the
// time limit and start probing again once the application is active.
TEST_F(BrowserStateTest, TheApplicationGoingInactiveSuspendsThePageAndItsTimers) {
  open();
  finishDocument();
  states.add(Qt::ApplicationInactive);
  EXPECT_TRUE(browser->suspended());
  EXPECT_TRUE(surface->ranScript(PreviewPageScripts::suspend()));
  surface->answer(1);  // an answer made before the suspension is dropped
  EXPECT_TRUE(browser->loading());
  // 90 s is longer than the 60 s limit, so a limit still running would have fired here.
  advance(std::chrono::seconds(90));
  EXPECT_FALSE(browser->failureMessage().has_value()) << "no time-out while suspended";

  states.add(Qt::ApplicationActive);
  EXPECT_FALSE(browser->suspended());
  ASSERT_GE(surface->waitingProbes(), 1u);
  // Answers ready until no probe is left waiting; answer() then returns false and ends the loop.
  while (surface->answer(1)) {
  }
  EXPECT_FALSE(browser->loading());
}

// A started report for another address begins a new navigation while the old probe is still
// waiting. The ready answer to that probe belongs to the page that was left and must not complete
// the new one.
TEST_F(BrowserStateTest, AnswersOfAnOlderNavigationAreIgnored) {
  open();
  finishDocument();
  browser->reportStarted(std::string(kFresh));
  ASSERT_TRUE(surface->answer(1));
  EXPECT_TRUE(browser->loading());
  EXPECT_EQ(pageReadyCalls, 0);
  // A finished report of another address than the active one does not count.
  finishDocument(kPage);
  EXPECT_EQ(surface->waitingProbes(), 0u);
  finishDocument(kFresh);
  ASSERT_TRUE(surface->answer(1));
  EXPECT_FALSE(browser->loading());
}

// A hidden browser has no time limit and does not repeat its probe. It can still become ready when
// the page sends its message, which leads to one more probe.
TEST_F(BrowserStateTest, AHiddenBrowserArmsNoTimeOutButItsOneProbeCanStillComplete) {
  open({.url = kPage, .interactive = false, .visible = false});
  advance(std::chrono::seconds(61));
  EXPECT_FALSE(browser->failureMessage().has_value());
  finishDocument();
  ASSERT_TRUE(surface->answer(0));
  advance(std::chrono::seconds(1));
  EXPECT_EQ(surface->waitingProbes(), 0u) << "a hidden browser does not poll";
  browser->reportReadiness("ready");
  ASSERT_TRUE(surface->answer(1));
  EXPECT_FALSE(browser->loading());
}

// Setting onLoadingChanged means that the owner draws the loading state, so the browser's own
// layer stays off. Failures are still shown by the browser, and the last report says that loading
// has ended.
TEST_F(BrowserStateTest, AnOwnerThatDrawsItsOwnLoadingGetsNoLoadingLayerButTheFailureLayer) {
  std::vector<bool> loadingReports;
  browser = BrowserState::create(
      {.clock = &clock, .changed = [] {}},
      {.url = kPage, .interactive = true},
      {.onLoadingChanged = [&loadingReports](bool loading) { loadingReports.push_back(loading); }});
  browser->start();
  browser->attachSurface(surface);
  EXPECT_FALSE(browser->showsLoadingLayer());
  browser->reportFailed("refused");
  EXPECT_EQ(browser->shownFailure(), "refused");
  EXPECT_EQ(loadingReports.front(), true);
  EXPECT_EQ(loadingReports.back(), false);
}

// Two conditions must hold before the owner is told to close: the page is interactive and the
// message is the exact text. Each is missing once below, and neither of those messages counts.
TEST_F(BrowserStateTest, TheDismissMessageClosesOnlyAnInteractivePage) {
  int dismissed = 0;
  const auto callbacks = BrowserCallbacks{.onDismiss = [&dismissed] { ++dismissed; }};
  browser = BrowserState::create({.clock = &clock}, {.url = kPage, .interactive = false},
                                 callbacks);
  browser->start();
  browser->reportDismiss("trevix-code:close-preview");
  EXPECT_EQ(dismissed, 0);
  // The dismiss channel is part of the startup script even while the page is not interactive, so
  // making it interactive later needs no new script.
  EXPECT_THAT(browser->startupScript(), HasSubstr("TrevixPreviewDismiss"));
  browser->update({.url = kPage, .interactive = true}, callbacks);
  browser->reportDismiss("something else");
  browser->reportDismiss("trevix-code:close-preview");
  EXPECT_EQ(dismissed, 1);
  EXPECT_TRUE(browser->allowsCapture({"camera", "microphone"}));
  // One kind outside camera and microphone refuses the whole request, and a request that names no
  // kind is refused too.
  EXPECT_FALSE(browser->allowsCapture({"camera", "geolocation"}));
  EXPECT_FALSE(browser->allowsCapture({}));
}

// Blanks around the address and its fragment do not count, and an empty path equals "/". Scheme,
// port and query must agree, and an empty report does not match.
TEST(BrowserStateRules, ActiveNavigationMatchingAndPageColours) {
  struct Case {
    const char* reported;
    const char* active;
    bool matches;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4100/app#x", "http://127.0.0.1:4100/app", true},
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100/", true},
      {" http://127.0.0.1:4100/a?b=1 ", "http://127.0.0.1:4100/a?b=1", true},
      {"http://127.0.0.1:4100/a?b=1", "http://127.0.0.1:4100/a?b=2", false},
      {"http://127.0.0.1:4101/app", "http://127.0.0.1:4100/app", false},
      {"https://127.0.0.1:4100/app", "http://127.0.0.1:4100/app", false},
      {"", "http://127.0.0.1:4100/app", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrowserState::matchesNavigation(c.reported, c.active), c.matches) << c.reported;
  }
  // The hexadecimal parts become decimal, 0x11 to 17, 0x22 to 34 and 0x33 to 51, and the alpha
  // value 0x40 is left out.
  EXPECT_EQ(BrowserState::colorToCssRgb(QColor(0x11, 0x22, 0x33, 0x40)), "rgb(17, 34, 51)");
}

}  // namespace browser_state_test
}  // namespace trevix
