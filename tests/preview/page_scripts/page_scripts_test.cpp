#include "preview/gateway/io_local_preview_gateway.h"
#include "preview/pages/app_preview_loading_script.h"
#include "preview/pages/preview_dismiss_script.h"
#include "preview/pages/preview_page_scripts.h"

#include "base/clock.h"
#include "quilm/theme/app_theme_data.h"
#include "raw_http.h"
#include "support/run_task.h"
#include "test_upstream.h"

#include <QtCore/QJsonDocument>
#include <QtGui/QGuiApplication>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace page_scripts_test {

using namespace std::chrono_literals;
using test::TestUpstream;
using Exchange = std::shared_ptr<HttpServerExchange>;
using ::testing::ElementsAre;

// Time in the page moves only when the test says so: timers, performance.now() and Date.now()
// are replaced before any script of the page runs, and fetches count when they and the reading of
// their JSON have settled (what follows in the page runs before the test looks again). The page
// counts as shown, as it is in a preview browser's view (a page without a view is hidden).
constexpr const char* kPageClock = R"JS((function(){
Object.defineProperty(document,"hidden",{configurable:true,get:function(){return false;}});
Object.defineProperty(document,"visibilityState",{configurable:true,get:function(){return "visible";}});
var now=0,next=1,timers={};
window.setTimeout=function(fn,ms){var id=next++;timers[id]={id:id,fn:fn,at:now+(ms||0)};return id;};
window.setInterval=function(fn,ms){var id=next++;timers[id]={id:id,fn:fn,at:now+ms,every:ms};return id;};
window.clearTimeout=window.clearInterval=function(id){delete timers[id];};
performance.now=function(){return now;};
Date.now=function(){return now;};
window.__advance=function(ms){var end=now+ms;
for(;;){var due=null;for(var id in timers){var t=timers[id];if(t.at<=end&&(!due||t.at<due.at))due=t;}
if(!due)break;now=due.at;if(due.every)due.at+=due.every;else delete timers[due.id];try{due.fn();}catch(e){}}
now=end;};
var realFetch=window.fetch;window.__settled=0;window.__reading=0;
window.fetch=function(){return realFetch.apply(this,arguments).then(function(response){
var json=response.json;response.json=function(){window.__reading+=1;
return json.call(response).finally(function(){window.__reading-=1;});};return response;})
.finally(function(){window.__settled+=1;});};
window.__posted=[];window.__dismissed=[];
window.TrevixPreviewReadiness={postMessage:function(m){window.__posted.push(m);}};
window.TrevixPreviewDismiss={postMessage:function(m){window.__dismissed.push(m);}};
})();)JS";

// Navigations that leave loopback (the remembered open link) are recorded and refused.
class RecordingPage : public QWebEnginePage {
 public:
  explicit RecordingPage(QWebEngineProfile* profile) : QWebEnginePage(profile) {}
  std::vector<std::string> leftFor;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    if (isMainFrame && url.scheme() == QStringLiteral("https")) {
      leftFor.push_back(url.toString().toStdString());
      return false;
    }
    return true;
  }
};

class PageScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
      GTEST_SKIP() << qApp->property("xvfbFailure").toString().toStdString();
    }
    page = std::make_unique<RecordingPage>(&profile);
    QWebEngineScript clock;
    clock.setName(QStringLiteral("page clock"));
    clock.setSourceCode(QString::fromUtf8(kPageClock));
    clock.setInjectionPoint(QWebEngineScript::DocumentCreation);
    clock.setWorldId(QWebEngineScript::MainWorld);
    page->scripts().insert(clock);
    QObject::connect(page.get(), &QWebEnginePage::loadFinished, page.get(),
                     [this](bool) { ++loads; });
  }

  void showHtml(const std::string& html) {
    const int before = loads;
    page->setHtml(QString::fromStdString(html), QUrl(QStringLiteral("http://127.0.0.1/")));
    ASSERT_TRUE(test::spinUntil([&] { return loads > before; }, 30s));
  }
  void open(const std::string& url) {
    const int before = loads;
    page->load(QUrl(QString::fromStdString(url)));
    ASSERT_TRUE(test::spinUntil([&] { return loads > before; }, 30s));
  }

  // The JSON of what `expression` evaluates to in the page.
  Value eval(const std::string& expression) {
    std::optional<QVariant> result;
    page->runJavaScript(QStringLiteral("JSON.stringify((function(){return %1;})())")
                            .arg(QString::fromStdString(expression)),
                        QWebEngineScript::MainWorld,
                        [&result](const QVariant& value) { result = value; });
    EXPECT_TRUE(test::spinUntil([&] { return result.has_value(); }, 30s)) << expression;
    const std::string text = result ? result->toString().toStdString() : std::string();
    return text.empty() ? Value() : Value::parse(text);
  }
  void run(const std::string& script) { eval("(function(){" + script + "})(),null"); }
  void waitSettled(int fetches) {
    EXPECT_TRUE(test::spinUntil(
        [&] {
          return eval("window.__settled>=" + std::to_string(fetches) + "&&!window.__reading") ==
                 true;
        },
        30s));
  }
  // Advances the page's clock and waits for the fetches it starts to settle.
  void advancePage(int milliseconds, int fetches = 0) {
    const int settled = eval("window.__settled").get<int>();
    run("window.__advance(" + std::to_string(milliseconds) + ");");
    if (fetches > 0) waitSettled(settled + fetches);
  }

  QWebEngineProfile profile;  // off the record: nothing is kept between tests
  std::unique_ptr<RecordingPage> page;
  int loads = 0;
};

TEST_F(PageScriptsTest, TheReadinessProbeReadsTheDocumentsSignals) {
  struct Case {
    std::string html;
    int value;
  };
  const std::vector<Case> cases = {
      {"<html><body>app</body></html>", 1},
      {"<html data-trevix-preview-loading><body></body></html>", 0},
      {"<html data-trevix-preview-loading=\"failed\"><body></body></html>", 2},
      {"<html data-trevix-preview-updating><body></body></html>", 0},
      {"<html><body><div id=\"trevix-preview-loading\" data-failed=\"\"></div></body></html>", 0},
      {"<html><body><div id=\"trevix-preview-loading\" data-failed=\"true\"></div></body></html>",
       2},
      {"<html><body><div id=\"trevix-preview-loading\" data-stalled=\"true\"></div></body></html>",
       3},
      {"<html data-trevix-preview-startup=\"blank\" "
       "data-trevix-preview-updating><body></body></html>",
       0},
      {"<html data-trevix-preview-startup=\"blank\"><body></body></html>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    showHtml(c.html);
    EXPECT_EQ(eval(PreviewPageScripts::readinessProbe()), c.value);
  }
}

// A blank startup surface is ready before the document has finished loading, and the installer
// says so once.
TEST_F(PageScriptsTest, TheReadinessInstallerPostsReadyOnceWhenTheProbeGivesReady) {
  ManualClock clock;
  TestUpstream hung(clock);
  Completer<void> never;
  hung.respond([never](Exchange) -> QCoro::Task<void> { co_await never.future(); });
  QWebEngineScript readiness;
  readiness.setSourceCode(QString::fromStdString(PreviewPageScripts::readinessInstaller()));
  readiness.setInjectionPoint(QWebEngineScript::DocumentCreation);
  readiness.setWorldId(QWebEngineScript::MainWorld);
  page->scripts().insert(readiness);
  page->setHtml(QStringLiteral("<html data-trevix-preview-startup=\"blank\"><body>"
                               "<img src=\"%1/slow.png\"></body></html>")
                    .arg(QString::fromStdString(hung.address())),
                QUrl(QStringLiteral("http://127.0.0.1/")));
  ASSERT_TRUE(test::spinUntil([&] { return !hung.seen().empty(); }, 30s));
  EXPECT_TRUE(test::spinUntil([&] { return eval("window.__posted.length") == 1; }));
  EXPECT_EQ(eval("document.readyState"), "interactive");
  run(PreviewPageScripts::readinessInstaller());
  run("document.documentElement.setAttribute('data-x','1');");
  EXPECT_EQ(eval("window.__posted"), Value::array({"ready"}));
  never.tryComplete();
  hung.close();
}

TEST_F(PageScriptsTest, ATripleTapClosesThePreview) {
  showHtml("<html><body>app</body></html>");
  run(PreviewDismissScript::source());
  // A tap at (x, y) pressed for `held` ms, `gap` ms after the last one ended.
  const auto tap = [&](int gap, int held = 40, int x = 10, int y = 10) {
    advancePage(gap);
    run("window.dispatchEvent(new PointerEvent('pointerdown',{pointerId:1,isPrimary:true,clientX:" +
        std::to_string(x) + ",clientY:" + std::to_string(y) + "}));");
    advancePage(held);
    run("window.dispatchEvent(new PointerEvent('pointerup',{pointerId:1,isPrimary:true,clientX:" +
        std::to_string(x) + ",clientY:" + std::to_string(y) + "}));");
  };
  const auto dismissals = [&] { return eval("window.__dismissed.length").get<int>(); };
  tap(0);
  tap(360);
  tap(360);  // 400 ms apart
  EXPECT_EQ(dismissals(), 1);
  tap(600);  // a new series
  tap(400);
  EXPECT_EQ(dismissals(), 1);
  tap(400, 301);  // held too long: the series starts again
  tap(400);
  tap(400);
  EXPECT_EQ(dismissals(), 1);
  tap(400, 40, 50, 10);  // 40 px away: still the series
  EXPECT_EQ(dismissals(), 2);
  tap(0);
  tap(100, 40, 80, 10);  // 70 px from the last: a new series
  tap(100, 40, 80, 10);
  EXPECT_EQ(dismissals(), 2);
  EXPECT_EQ(eval("window.__dismissed[0]"), "trevix-code:close-preview");
}

TEST_F(PageScriptsTest, TheStartupScriptRunTwiceInstallsEachPartOnceAndUpdatesTheInsets) {
  showHtml(
      "<html><body><flutter-view id=\"app\"></flutter-view><input id=\"field\"></body></html>");
  PreviewPageScripts::Startup startup;
  startup.theme = AppThemeData::light().get();
  startup.dismissible = true;
  startup.safeAreaInsets = PreviewEdgeInsets{.left = 0, .top = 47, .right = 0, .bottom = 34};
  run(PreviewPageScripts::startupScript(startup));
  run("window.__firstGuard=window.trevixPreviewSelectionTouchGuard;");
  startup.safeAreaInsets->top = 20;
  startup.viewInsets = PreviewEdgeInsets{.left = 0, .top = 0, .right = 0, .bottom = 300};
  run(PreviewPageScripts::startupScript(startup));

  EXPECT_EQ(eval("document.querySelectorAll('#trevix-preview-selection-overlay').length"), 1);
  EXPECT_EQ(eval("getComputedStyle(document.documentElement)"
                 ".getPropertyValue('--trevix-safe-area-inset-top').trim()"),
            "20px");
  EXPECT_EQ(eval("window.trevixWebPreviewViewInsets()"), Value::array({0, 0, 0, 300}));
  EXPECT_EQ(eval("window.trevixPreviewEnvironment.deviceSafeAreaInsets"),
            Value::array({0, 20, 0, 34}));
  EXPECT_EQ(eval("window.__posted"), Value::array({"ready"}));
  EXPECT_EQ(eval("window.__firstGuard!==window.trevixPreviewSelectionTouchGuard"), true);
  // The guard keeps the loupe off the app's canvas, not off its fields.
  const auto touch = [&](const std::string& id) {
    return eval("(function(){var el=document.getElementById('" + id +
                "');var t=new Touch({identifier:1,target:el,clientX:1,clientY:1});"
                "return el.dispatchEvent(new TouchEvent('touchstart',{cancelable:true,bubbles:true,"
                "composed:true,touches:[t]}));})()");
  };
  EXPECT_EQ(touch("app"), false);  // default prevented
  EXPECT_EQ(touch("field"), true);
  // One set of dismiss listeners: a triple tap is reported once.
  for (int i = 0; i < 3; ++i) {
    run("window.dispatchEvent(new PointerEvent('pointerdown',{pointerId:1,isPrimary:true}));"
        "window.dispatchEvent(new PointerEvent('pointerup',{pointerId:1,isPrimary:true}));");
  }
  EXPECT_EQ(eval("window.__dismissed.length"), 1);
}

TEST_F(PageScriptsTest,
       TheAppLoadingOverlayShowsProgressFailsOnAMissingScriptAndLeavesAtTheFirstFrame) {
  const std::string overlay = AppPreviewLoadingScript::source();
  showHtml("<html><body>app</body></html>");
  run(overlay);
  EXPECT_EQ(eval("!!document.getElementById('trevix-preview-loading').shadowRoot"), true);
  EXPECT_EQ(eval(PreviewPageScripts::readinessProbe()), 0);
  advancePage(60000);
  EXPECT_EQ(eval(PreviewPageScripts::readinessProbe()), 3);  // stalled
  run(PreviewPageScripts::resume());
  EXPECT_EQ(eval(PreviewPageScripts::readinessProbe()), 0);  // another 60 s
  run("window.dispatchEvent(new Event('flutter-first-frame'));");
  EXPECT_EQ(eval("document.getElementById('trevix-preview-loading')"), nullptr);
  EXPECT_EQ(eval(PreviewPageScripts::readinessProbe()), 1);

  showHtml("<html><body>app</body></html>");
  run(overlay);
  run("var s=document.createElement('script');s.src='http://127.0.0.1:1/missing.js';"
      "document.body.appendChild(s);");
  EXPECT_TRUE(
      test::spinUntil([&] { return eval(PreviewPageScripts::readinessProbe()) == 2; }, 30s));
  advancePage(60000);
  run(PreviewPageScripts::resume());
  EXPECT_EQ(eval(PreviewPageScripts::readinessProbe()), 2);  // a failure stays
}

TEST_F(PageScriptsTest, SuspendAndCancelTellThePageAndCancelDropsItsFocusAndSelection) {
  showHtml("<html><body><input id=\"field\"><p id=\"text\">some text</p></body></html>");
  run("window.__told=[];"
      "window.addEventListener('trevix-code:suspend-preview',function(){__told.push('suspend');});"
      "window.addEventListener('message',function(e){__told.push(e.data);});");
  run(PreviewPageScripts::suspend());
  EXPECT_EQ(eval("window.__told.join(',')"), "suspend");
  run("document.getElementById('field').focus();var range=document.createRange();"
      "range.selectNodeContents(document.getElementById('text'));"
      "getSelection().removeAllRanges();getSelection().addRange(range);");
  ASSERT_EQ(eval("document.activeElement.id"), "field");
  run(PreviewPageScripts::cancelInteractions());
  EXPECT_EQ(eval("getSelection().rangeCount"), 0);
  EXPECT_EQ(eval("document.activeElement.id"), "");
  EXPECT_TRUE(test::spinUntil([&] {
    return eval("window.__told.join(',')") == "suspend,trevix-code:cancel-interactions";
  }));
}

QCoro::Task<bool> acceptGood(std::string capability) {
  co_return capability == "good";
}

// A phone's page through a session gateway: the bootstrap document redeems the capability and
// opens the page; once the session is gone, three failed heartbeats send the tab back to the
// remembered open link, and when its tries are used up, to the bootstrap route.
TEST_F(PageScriptsTest, FailedHeartbeatsSendARemotePageBackToItsLinkOrTheBootstrapRoute) {
  ManualClock clock;
  TestUpstream upstream(clock);
  upstream.respond([](Exchange exchange) -> QCoro::Task<void> {
    exchange->setHeader("content-type", "text/html");
    co_await exchange->end("<html><head></head><body>project page</body></html>");
  });
  const auto gateway =
      IoLocalPreviewGateway::create({.clock = &clock,
                                     .browserOrigins = {},
                                     .liveSettings = {.quickTunnelDomain = "quick-tunnel.test",
                                                      .functionsHostDomain = "functions.test"},
                                     .log = nullptr},
                                    upstream.address(), acceptGood);
  gateway->updateUpstream(upstream.address(), {.sourceRevision = "r1"});
  const std::string uri = test::runTask(gateway->start());
  const std::string link =
      "https://live-preview.functions.test/openLivePreview#access=" + std::string(43, 'A');
  open(uri + "/.trevix/live-preview/bootstrap#capability=good&returnTo=" +
       QUrl::toPercentEncoding(QString::fromStdString(link)).toStdString());
  ASSERT_TRUE(
      test::spinUntil([&] { return eval("document.body.textContent") == "project page"; }, 30s));
  EXPECT_EQ(eval("location.pathname"), "/");
  EXPECT_EQ(eval("sessionStorage.getItem('trevix_preview_link')"), link);

  waitSettled(1);  // the first heartbeat, healthy

  clock.advance(8h);  // the session expires: heartbeats are refused
  for (int i = 0; i < 3; ++i) advancePage(2500, 1);
  ASSERT_TRUE(test::spinUntil([&] { return !page->leftFor.empty(); }));
  EXPECT_THAT(page->leftFor.back(),
              ::testing::StartsWith("https://live-preview.functions.test/openLivePreview"));
  EXPECT_EQ(eval("sessionStorage.getItem('trevix_preview_access_attempts')"), "1");

  // A fresh session, whose healthy heartbeat clears the count; with two tries used the next
  // recovery goes to the bootstrap route, which now has no capability and gives up.
  open(uri + "/.trevix/live-preview/bootstrap#capability=good");
  ASSERT_TRUE(
      test::spinUntil([&] { return eval("document.body.textContent") == "project page"; }, 30s));
  waitSettled(1);
  EXPECT_EQ(eval("sessionStorage.getItem('trevix_preview_access_attempts')"), nullptr);
  run("sessionStorage.setItem('trevix_preview_access_attempts','2');");
  clock.advance(8h);
  for (int i = 0; i < 3; ++i) advancePage(2500, 1);
  ASSERT_TRUE(test::spinUntil(
      [&] { return eval("document.documentElement.dataset.trevixPreviewLoading") == "failed"; },
      30s));
  EXPECT_EQ(eval("location.pathname"), "/.trevix/live-preview/bootstrap");
  EXPECT_EQ(page->leftFor.size(), 1u);
  test::runTask(gateway->close());
}

// Inside the updating document a local page waits, whatever its heartbeats say, and reloads into
// the project's page once a heartbeat reports the runtime ready.
TEST_F(PageScriptsTest, TheUpdatingDocumentReloadsOnceTheRuntimeIsReady) {
  ManualClock clock;
  TestUpstream upstream(clock);
  upstream.respond([](Exchange exchange) -> QCoro::Task<void> {
    exchange->setHeader("content-type", "text/html");
    co_await exchange->end("<html><head></head><body>fresh build</body></html>");
  });
  const auto gateway = IoLocalPreviewGateway::create(
      {.clock = &clock, .browserOrigins = {}, .liveSettings = {}, .log = nullptr},
      upstream.address(), [](std::string) -> QCoro::Task<bool> { co_return false; },
      {.localAccessOnly = true});
  gateway->updateUpstream(upstream.address(), {.ready = false});
  const std::string uri = test::runTask(gateway->start());
  open(uri + "/");
  EXPECT_EQ(eval("document.documentElement.hasAttribute('data-trevix-preview-updating')"), true);
  EXPECT_EQ(eval("document.getElementById('status').textContent"), "Checking connection");
  waitSettled(1);  // the first heartbeat: not ready
  for (int i = 0; i < 4; ++i) advancePage(2500, 1);
  EXPECT_EQ(eval("document.documentElement.hasAttribute('data-trevix-preview-updating')"), true);

  gateway->updateUpstream(upstream.address(), {.ready = true});
  run("window.__advance(2500);");
  ASSERT_TRUE(test::spinUntil(
      [&] { return eval("document.body && document.body.textContent") == "fresh build"; }, 30s));
  test::runTask(gateway->close());
}

// A page served from the main checkout follows main: when its gateway moves to the next source
// revision (a merge reloaded the runtime) or to another runtime, the page's next heartbeat reloads
// it; heartbeats that report what it was served with leave it alone.
TEST_F(PageScriptsTest, AServedPageReloadsWhenItsGatewayMovesToAnotherRevisionOrRuntime) {
  ManualClock clock;
  auto body = std::make_shared<std::string>("first revision");
  const auto serve = [body](Exchange exchange) -> QCoro::Task<void> {
    exchange->setHeader("content-type", "text/html");
    co_await exchange->end("<html><head></head><body>" + *body + "</body></html>");
  };
  TestUpstream upstream(clock);
  TestUpstream restarted(clock);
  upstream.respond(serve);
  restarted.respond(serve);
  const auto gateway = IoLocalPreviewGateway::create(
      {.clock = &clock, .browserOrigins = {}, .liveSettings = {}, .log = nullptr},
      upstream.address(), [](std::string) -> QCoro::Task<bool> { co_return false; },
      {.localAccessOnly = true});
  gateway->updateUpstream(upstream.address(), {.sourceRevision = "r1", .ready = true});
  const std::string uri = test::runTask(gateway->start());
  open(uri + "/");
  EXPECT_EQ(eval("document.body.textContent"), "first revision");
  waitSettled(1);  // the first heartbeat: what the page was served with
  run("window.__stayed=true;");
  advancePage(2500, 1);
  EXPECT_EQ(eval("window.__stayed===true"), true);

  struct Move {
    const char* what;
    std::string address;
    std::string revision;
    std::string served;
  };
  const Move moves[] = {{"the next revision", upstream.address(), "r2", "second revision"},
                        {"another runtime", restarted.address(), "r2", "restarted runtime"}};
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    *body = move.served;
    run("window.__stayed=true;");
    gateway->updateUpstream(move.address, {.sourceRevision = move.revision, .ready = true});
    run("window.__advance(2500);");
    ASSERT_TRUE(test::spinUntil(
        [&] { return eval("document.body && document.body.textContent") == move.served; }, 30s));
    EXPECT_EQ(eval("window.__stayed===true"), false);
    waitSettled(1);
  }
  test::runTask(gateway->close());
}

}  // namespace page_scripts_test
}  // namespace trevix
