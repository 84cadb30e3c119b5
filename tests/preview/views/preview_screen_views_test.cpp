// The preview screens' state behind their views, without a display: the right panel's Preview
// prepares the selected project's page only once its tab is shown (or, in a compact window, for
// a project that updates its previews, the fullscreen preview ahead of time); the project's
// fullscreen preview is kept while hidden, shown once, forgotten on request, and retries a
// failed link when it is shown again; the panel's phone link, copied in the project's colours
// once the page is ready; and the dismiss hint against a slow or refusing store.

#include "backend/api/preferences_store.h"
#include "base/error.h"
#include "base/log.h"
#include "preview/screens/preview_dismiss_hint.h"
#include "preview/screens/browser_state.h"
#include "preview/screens/fake_browser_surface.h"
#include "preview/views/fullscreen_project_preview.h"
#include "preview/views/preview_browser_model.h"
#include "preview/views/preview_dismiss_hint_sheet.h"
#include "preview/views/project_preview_scope.h"
#include "preview/views/right_panel_preview.h"
#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace preview_screen_views_test {

using std::chrono::milliseconds;

// Preferences whose load the test can hold past the hint's limit and whose writes it can refuse.
class ScriptedPreferences final : public PreferencesStore {
 public:
  // The flag is read when load() is called; a load already held goes on waiting for the gate even
  // if holdLoad is cleared later.
  QCoro::Task<void> load() override {
    if (holdLoad) co_await loadGate.future();
  }
  bool isLoaded() const override { return true; }
  std::optional<std::string> getString(std::string_view) const override { return std::nullopt; }
  // A key never written gives no value rather than false, which lets a test tell "nothing was
  // stored" from "false was stored".
  std::optional<bool> getBool(std::string_view key) const override {
    const auto found = bools.find(std::string(key));
    return found == bools.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<std::vector<std::string>> getStringList(std::string_view) const override {
    return std::nullopt;
  }
  bool containsKey(std::string_view key) const override { return getBool(key).has_value(); }
  std::vector<std::string> keys(std::string_view) const override { return {}; }
  QCoro::Task<bool> setString(std::string, std::string) override { co_return false; }
  // A refused write reports false and leaves `bools` as it was, so later reads show the state
  // before it.
  QCoro::Task<bool> setBool(std::string key, bool value) override {
    if (!saves) co_return false;
    bools[key] = value;
    co_return true;
  }
  QCoro::Task<bool> setStringList(std::string, std::vector<std::string>) override {
    co_return false;
  }
  QCoro::Task<bool> remove(std::string) override { co_return false; }

  Completer<void> loadGate;
  bool holdLoad = false;
  bool saves = true;
  std::map<std::string, bool> bools;
};

// The shell's preview address: each call waits until the test answers it.
struct Addresses {
  std::vector<Completer<std::string>> calls;

  std::function<QCoro::Task<std::string>()> function() {
    // A QCoro task starts at the call, so `calls` grows at once and its size counts the requests
    // made. Callers may drop the function right after calling it, as `calls.function()()` does, so
    // nothing captured may be used after the co_await.
    return [this]() -> QCoro::Task<std::string> {
      calls.emplace_back();
      // The future is taken into a local first, because another call can grow the vector and move
      // its completers while this one waits.
      const Future<std::string> answer = calls.back().future();
      co_return co_await answer;
    };
  }
  void failLast() {
    // Fails the newest request, so at least one must have been made and it must still be
    // unanswered.
    calls.back().completeError(
        std::make_exception_ptr(Error("preview_host_unavailable", "No machine hosts it.")));
  }
};

class PreviewScreenViewsTest : public test::ManualClockTest {
 protected:
  // The steps views defer to the next frame.
  void frame() {
    advance(milliseconds(1));
    flushEvents();
  }

  // Entries share the fixture's clock and preferences, so a choice stored through one entry is
  // found by the next. The parent passed in owns the new object.
  FullscreenProjectPreview* makeEntry(ProjectPreviewScope::PrepareLink prepare,
                                      std::function<void()> onClose, QObject* parent) {
    return new FullscreenProjectPreview({.clock = &clock,
                                         .createLink = std::move(prepare),
                                         .preferences = preferences,
                                         .onClose = std::move(onClose)},
                                        parent);
  }
  ProjectPreviewScope::MakeEntry entries() {
    return [this](ProjectPreviewScope::PrepareLink prepare, std::function<void()> onClose,
                  QObject* parent) { return makeEntry(std::move(prepare), std::move(onClose), parent); };
  }

  std::shared_ptr<ScriptedPreferences> preferences = std::make_shared<ScriptedPreferences>();
  Addresses addresses;
};

// Counts the requests for an address: first after the panel is set up, then after its tab is
// hidden and shown again.
TEST_F(PreviewScreenViewsTest, ThePanelPreparesOnlyWhereThePageIsShownOrComesAhead) {
  struct Case {
    const char* name;
    bool compact;
    bool autoUpdates;
    bool tabShown;
    // Requests expected before the tab is hidden and shown again.
    std::size_t preparations;
  };
  const std::vector<Case> cases = {
      {"a project selected while the Work tab shows", false, true, false, 0},
      {"its Preview tab shown", false, true, true, 1},
      {"a compact window, the project updating by hand", true, false, false, 0},
      {"a compact window, the project updating its previews", true, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Addresses calls;
    auto panel = std::make_unique<RightPanelPreview>(RightPanelPreview::Sources{
        .clock = &clock,
        .prepareLink = [&calls](std::string) { return calls.function()(); },
        .autoUpdatesPreviews = [&c](std::string) { return c.autoUpdates; },
        .preferences = preferences});
    panel->setCompact(c.compact);
    panel->setProjectId(QStringLiteral("p1"));
    if (c.tabShown) panel->setShown(true);
    frame();
    // A second frame gives a preparation that comes late the chance to spoil the count, which
    // matters for the rows that expect 0.
    frame();
    EXPECT_EQ(calls.calls.size(), c.preparations);
    EXPECT_EQ(panel->fullscreen() != nullptr, c.compact && c.autoUpdates)
        << "the fullscreen preview exists only once it is built";

    // Showing and hiding the tab again never prepares a second time.
    panel->setShown(false);
    panel->setShown(true);
    frame();
    // A tab shown for the first time here adds one request. The last row goes from 1 to 2: the
    // first was for the fullscreen preview built ahead, the second is for the panel's own page.
    // The second row stays at 1, as its tab was shown before.
    EXPECT_EQ(calls.calls.size(), c.preparations + (c.tabShown ? 0 : 1));
    // Answers what still waits while the panel and this row's completers exist, so that no
    // preparation is left suspended when they go.
    for (auto& call : calls.calls) call.tryComplete("http://127.0.0.1:9/");
    panel.reset();
    flushEvents();
  }
}

// Follows one scope through its whole life: built ahead, shown, hidden, forgotten and built anew.
// The number of address requests tells a kept entry from a new one, since a new entry asks once
// more.
TEST_F(PreviewScreenViewsTest, TheFullscreenPreviewIsBuiltAheadKeptWhileHiddenAndForgotten) {
  ProjectPreviewScope scope(&clock, entries());
  scope.setAheadOfTime(addresses.function());
  EXPECT_EQ(scope.entry(), nullptr) << "built after the next frame";
  frame();
  ASSERT_NE(scope.entry(), nullptr);
  EXPECT_FALSE(scope.entry()->shown());
  EXPECT_EQ(addresses.calls.size(), 1u) << "prepared while still hidden";

  // A QPointer turns null when its object is deleted, so it serves both to compare identity while
  // the entry is kept and to prove the deletion after forget().
  QPointer<FullscreenProjectPreview> built = scope.entry();
  // Neither call adds a request: the entry already has the link it asked for while hidden, and the
  // second show() finds it shown.
  scope.show(addresses.function());
  scope.show(addresses.function());
  EXPECT_EQ(scope.entry(), built.data()) << "the entry built ahead stays, with its own callback";
  EXPECT_TRUE(built->shown());
  EXPECT_EQ(addresses.calls.size(), 1u);

  scope.close();
  EXPECT_EQ(scope.entry(), built.data()) << "hidden, never rebuilt";
  EXPECT_FALSE(built->shown());

  scope.forget();
  // Deferred deletions are delivered by hand, so the old entry is really gone when `built` is
  // checked, without waiting for the event loop to return.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(scope.entry(), nullptr);
  EXPECT_TRUE(built.isNull());
  scope.setAheadOfTime(addresses.function());
  frame();
  EXPECT_EQ(scope.entry(), nullptr) << "nothing is built ahead after forget until the next show";

  // Unlike building ahead, show() builds the entry within the call, so no frame is needed before
  // the checks. The count reaches 2: one request by the forgotten entry and one by this one.
  scope.show(addresses.function());
  ASSERT_NE(scope.entry(), nullptr);
  EXPECT_EQ(addresses.calls.size(), 2u);
  // Leaving through the exit confirmation closes the scope, which keeps the page.
  scope.entry()->requestClose();
  EXPECT_TRUE(scope.entry()->confirmingExit());
  // requestClose() just opened the question; it is this yes that hides the preview through the
  // entry's onClose callback.
  scope.entry()->answerExit(true);
  EXPECT_FALSE(scope.isVisible());
  EXPECT_NE(scope.entry(), nullptr);
  // The first request came from the forgotten entry, so its answer arrives after that entry was
  // deleted.
  for (auto& call : addresses.calls) call.tryComplete("http://127.0.0.1:9/");
}

// The request count follows the showings: 1 from building ahead, still 1 after the failure while
// hidden, 2 after the first show and 3 after the preview is closed and shown again.
TEST_F(PreviewScreenViewsTest, AFailedLinkIsRetriedWhenTheHiddenPreviewIsShownAgain) {
  ProjectPreviewScope scope(&clock, entries());
  scope.setAheadOfTime(addresses.function());
  frame();
  ASSERT_EQ(addresses.calls.size(), 1u);
  addresses.failLast();
  frame();
  EXPECT_TRUE(scope.entry()->failed());
  EXPECT_EQ(addresses.calls.size(), 1u) << "a hidden preview retries nothing";

  // The old failure is cleared within show() itself, before the new request goes out in the next
  // frame, so the user does not see the earlier error flash up.
  scope.show(addresses.function());
  EXPECT_FALSE(scope.entry()->failed()) << "the failure waits for the retry";
  frame();
  ASSERT_EQ(addresses.calls.size(), 2u);
  addresses.failLast();
  frame();
  EXPECT_TRUE(scope.entry()->failed());
  EXPECT_EQ(addresses.calls.size(), 2u) << "once per showing";

  // Closing and showing again starts a new showing, which allows one more retry; a failure within
  // the same showing got none.
  scope.close();
  scope.show(addresses.function());
  frame();
  EXPECT_EQ(addresses.calls.size(), 3u);
  addresses.calls.back().complete("http://127.0.0.1:9/");
  frame();
  EXPECT_FALSE(scope.entry()->failed());
}

// The page of a shown fullscreen preview on a page view the test answers.
struct ShownPage {
  std::shared_ptr<test::FakeBrowserSurface> surface = std::make_shared<test::FakeBrowserSurface>();

  // gtest's ASSERT macros return from this helper alone, so after a failure here the calling test
  // still runs on. The surface must be attached before ready() is called.
  void attach(FullscreenProjectPreview& preview) {
    auto* model = qobject_cast<PreviewBrowserModel*>(preview.browser());
    ASSERT_NE(model, nullptr);
    model->state()->attachSurface(surface);
  }
  // The order matters: the finished load is reported first, with the model's current URL, and then
  // the surface's probe is answered with 1. The address must have been answered and a frame run
  // before, so that the model has a URL.
  void ready(FullscreenProjectPreview& preview) {
    auto* model = qobject_cast<PreviewBrowserModel*>(preview.browser());
    ASSERT_NE(model, nullptr);
    model->state()->reportFinished(model->url().toStdString());
    ASSERT_TRUE(surface->answer(1));
  }
};

// Walks through two showings of one kept page: the hint has to wait for the exit sheet, appears
// once, and returns in the next showing.
TEST_F(PreviewScreenViewsTest, TheHintIsOfferedOnceThePageIsReadyOncePerShowingAndNotUnderASheet) {
  ProjectPreviewScope scope(&clock, entries());
  scope.show(addresses.function());
  // The reference stays valid to the end of the test, as close() hides the entry without deleting
  // it.
  FullscreenProjectPreview& preview = *scope.entry();
  auto* hint = qobject_cast<PreviewDismissHintSheet*>(preview.hint());
  ASSERT_NE(hint, nullptr);
  addresses.calls.back().complete("http://127.0.0.1:9/");
  frame();
  ShownPage page;
  page.attach(preview);
  frame();

  // The exit sheet is open when the page gets ready: the hint waits until it is answered.
  preview.requestClose();
  page.ready(preview);
  frame();
  EXPECT_FALSE(hint->isOpen());
  preview.answerExit(false);
  frame();
  ASSERT_TRUE(hint->isOpen());
  EXPECT_TRUE(hint->offersClose());
  // Its exit option still asks to confirm.
  hint->answer(QStringLiteral("close"));
  frame();
  EXPECT_TRUE(preview.confirmingExit());
  EXPECT_TRUE(preview.shown());
  preview.answerExit(false);
  frame();
  EXPECT_FALSE(hint->isOpen()) << "offered once in a showing";

  // Hidden and shown again, the kept page is ready in the new showing and the hint comes again.
  scope.close();
  frame();
  EXPECT_FALSE(hint->isOpen());
  scope.show(addresses.function());
  // Whether the kept page is probed again on its second showing is left open: a waiting probe is
  // answered, and without one the hint must come all the same.
  if (page.surface->waitingProbes() > 0) page.surface->answer(1);
  frame();
  EXPECT_TRUE(hint->isOpen());
  // Hiding closes it with no answer.
  scope.close();
  frame();
  EXPECT_FALSE(hint->isOpen());
  // Nothing in this test chose "suppress", so the key must be absent, not merely false.
  EXPECT_FALSE(preferences->getBool(PreviewDismissHint::kSuppressedKey).has_value());
}

// The page's address and the phone link come from two separate sources, so each can be counted and
// answered by itself.
TEST_F(PreviewScreenViewsTest, ThePhoneLinkIsCopiedInTheProjectsColoursOnceThePageIsReady) {
  Addresses phoneLinks;
  std::vector<std::string> copied;
  int stops = 0;
  // The projectAccent callback captures this variable by reference, so assigning it later changes
  // what the panel is told; projectChanged() then makes the panel take it up.
  QColor colour(0x65, 0x43, 0x21);
  RightPanelPreview panel({.clock = &clock,
                           .prepareLink = [this](std::string) { return addresses.function()(); },
                           .createLink = [&phoneLinks](std::string) {
                             return phoneLinks.function()();
                           },
                           .stopLink = [&stops](std::string) -> QCoro::Task<void> {
                             ++stops;
                             co_return;
                           },
                           .copyText = [&copied](const std::string& text) { copied.push_back(text); },
                           .projectAccent = [&colour](std::string) -> std::optional<QColor> {
                             return colour;
                           },
                           .preferences = preferences});
  panel.setProjectId(QStringLiteral("p1"));
  EXPECT_EQ(panel.accent(), colour) << "the loading views' accent";
  colour = QColor(0x12, 0x34, 0x56);
  panel.projectChanged();
  EXPECT_EQ(panel.accent(), colour) << "follows the project's colour";
  panel.setShown(true);
  panel.setInteractive(true);
  frame();
  ASSERT_EQ(addresses.calls.size(), 1u);
  addresses.calls.back().complete("http://127.0.0.1:9/");
  frame();
  ASSERT_TRUE(panel.linkControl());
  EXPECT_FALSE(panel.copyEnabled()) << "not before the page reported ready";
  // Called in spite of the disabled state, to show that copyLink() itself refuses before the page
  // is ready and asks for no phone link.
  panel.copyLink();
  EXPECT_TRUE(phoneLinks.calls.empty());

  auto* model = qobject_cast<PreviewBrowserModel*>(panel.browser());
  ASSERT_NE(model, nullptr);
  const auto surface = std::make_shared<test::FakeBrowserSurface>();
  model->state()->attachSurface(surface);
  frame();
  model->state()->reportFinished(model->url().toStdString());
  ASSERT_TRUE(surface->answer(1));
  frame();
  ASSERT_TRUE(panel.copyEnabled());

  panel.copyLink();
  ASSERT_EQ(phoneLinks.calls.size(), 1u);
  phoneLinks.calls.back().complete("https://relay.example/p1");
  frame();
  ASSERT_EQ(copied.size(), 1u);
  // The theme is added to the link as a query parameter. It must carry the current accent, 0x12
  // 0x34 0x56 written as "123456", and not the "654321" the panel started with.
  EXPECT_TRUE(copied[0].starts_with("https://relay.example/p1?trevixPreviewTheme="));
  EXPECT_NE(QString::fromStdString(copied[0]).indexOf(QStringLiteral("123456"), 0,
                                                      Qt::CaseInsensitive),
            -1)
      << copied[0];
  // A second copy reuses the link.
  panel.copyLink();
  frame();
  // One request but two copied texts: the created link is kept and its text is copied anew.
  EXPECT_EQ(phoneLinks.calls.size(), 1u);
  EXPECT_EQ(copied.size(), 2u);

  ASSERT_TRUE(panel.stopShown());
  // Stopping calls stopLink once and takes away the stop control, which had appeared with the
  // link.
  panel.stopLink();
  frame();
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(panel.stopShown());
}

// Runs one showing of the hint per row, each with its own store, log and sheet, so that a choice
// saved in one row cannot suppress the hint in the next.
TEST_F(PreviewScreenViewsTest, TheDismissHintFollowsTheChoiceAndTheStore) {
  struct Case {
    const char* name;
    bool alreadySuppressed;
    bool slowStore;
    bool saves;
    // The answer given to the open sheet; empty means to be reminded next time. It is not used
    // where the sheet stays closed.
    std::string choice;
    bool opens;
    bool suppressedAfter;
    bool notice;
    bool closeRequested;
  };
  const std::vector<Case> cases = {
      {"never again, saved", false, false, true, "suppress", true, true, false, false},
      {"never again, not done", false, false, false, "suppress", true, false, true, false},
      {"close the preview", false, false, true, "close", true, false, false, true},
      {"remind next time", false, false, true, "", true, false, false, false},
      {"a store slower than the limit shows it", false, true, true, "", true, false, false, false},
      {"suppressed before", true, false, true, "", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store = std::make_shared<ScriptedPreferences>();
    store->saves = c.saves;
    if (c.alreadySuppressed) store->bools[std::string(PreviewDismissHint::kSuppressedKey)] = true;
    store->holdLoad = c.slowStore;
    const auto sink = std::make_shared<MemoryLogSink>();
    DebugLog log(clock, sink);
    PreviewDismissHintSheet sheet({.clock = &clock, .preferences = store, .log = &log});
    bool closeRequested = false;
    bool done = false;
    // Captures nothing and takes parameters instead, because a coroutine keeps its parameters in
    // its own frame. The two references point to locals of the row, which have to outlive the
    // task.
    const auto showing = [](QPointer<PreviewDismissHintSheet> at, bool& closed,
                            bool& ended) -> QCoro::Task<void> {
      co_await PreviewDismissHintSheet::showIfNeeded(
          at, [] { return true; }, [&closed] { closed = true; });
      ended = true;
    };
    QCoro::Task<void> task = showing(&sheet, closeRequested, done);
    // Passes the limit exactly; without it the held load would keep the sheet from opening.
    if (c.slowStore) advance(PreviewDismissHint::kStoreTimeout);
    flushEvents();
    EXPECT_EQ(sheet.isOpen(), c.opens);
    EXPECT_TRUE(!c.opens || sheet.offersClose());
    if (sheet.isOpen()) {
      if (c.slowStore) store->holdLoad = false;
      sheet.answer(QString::fromStdString(c.choice));
      if (c.choice == "suppress" && c.slowStore) advance(PreviewDismissHint::kStoreTimeout);
      flushEvents();
    }
    // The showing has to end in each row, also where the hint was suppressed and no answer was
    // given.
    EXPECT_TRUE(done);
    EXPECT_FALSE(sheet.isOpen());
    // A missing key counts as not suppressed, so rows that wrote nothing and a refused write both
    // compare as false.
    EXPECT_EQ(store->getBool(PreviewDismissHint::kSuppressedKey).value_or(false),
              c.suppressedAfter);
    EXPECT_EQ(sheet.noticeOpen(), c.notice);
    EXPECT_EQ(closeRequested, c.closeRequested);
    bool logged = false;
    for (const std::string& line : sink->lines()) {
      logged = logged || line.find("Could not save the Preview reminder preference.") !=
                             std::string::npos;
    }
    EXPECT_EQ(logged, c.notice);
    if (c.notice) {
      sheet.closeNotice();
      EXPECT_FALSE(sheet.noticeOpen());
    }
    // In the slow row the first load still waits at the gate, even though its showing is over.
    // Opening the gate lets it finish while the store and the sheet exist.
    store->loadGate.tryComplete();
    flushEvents();
  }
}

// `active` is read through a reference when the hint asks, so the test can end the showing between
// the opening of the sheet and its answer.
TEST_F(PreviewScreenViewsTest, AHintAnsweredAfterItsShowingEndedDoesNothing) {
  PreviewDismissHintSheet sheet({.clock = &clock, .preferences = preferences});
  bool active = true;
  bool closeRequested = false;
  const auto showing = [](QPointer<PreviewDismissHintSheet> at, bool& isActive,
                          bool& closed) -> QCoro::Task<void> {
    co_await PreviewDismissHintSheet::showIfNeeded(
        at, [&isActive] { return isActive; }, [&closed] { closed = true; });
  };
  QCoro::Task<void> task = showing(&sheet, active, closeRequested);
  flushEvents();
  ASSERT_TRUE(sheet.isOpen());
  active = false;
  sheet.answer(QStringLiteral("suppress"));
  flushEvents();
  EXPECT_FALSE(preferences->getBool(PreviewDismissHint::kSuppressedKey).has_value())
      << "a choice made for a preview no longer shown is dropped";
  EXPECT_FALSE(closeRequested);

  // The preview stopped being shown while the hint was open: it closes with no answer.
  active = true;
  // That the sheet opens again also shows the first choice was dropped: a stored "suppress" would
  // have kept it closed. `active` is set back before this, so the new showing counts as current.
  QCoro::Task<void> again = showing(&sheet, active, closeRequested);
  flushEvents();
  ASSERT_TRUE(sheet.isOpen());
  sheet.dismiss();
  flushEvents();
  EXPECT_FALSE(sheet.isOpen());
  EXPECT_FALSE(closeRequested);
}

}  // namespace preview_screen_views_test
}  // namespace trevix
