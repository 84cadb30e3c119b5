// The in-app browser's embedded web view in a real browser engine: the view loads as the program
// loads it and has its scripts in place at the document's creation, before the page's own.

#include "support/run_task.h"

#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtQml/QJSValue>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

namespace trevix::test {
namespace preview_web_view_engine_test {

using namespace std::chrono_literals;

// What the view reads from and reports to its browser model, recording the reports.
constexpr const char* kModel = R"JS(({
  profile: "web-view-test", pageZoom: 1, webView: null, attached: false, finished: [],
  startupScript: "document.addEventListener('DOMContentLoaded', function() {"
               + " document.title = 'started:' + document.title; });",
  attachWebView() { this.attached = true; },
  reportStarted(url) {}, reportFinished(url) { this.finished.push(url); },
  reportFailed(message) {}, reportHttpError(status, url) {}, reportProgress() {},
  reportConsole(line) {}, allowsCapture(resources) { return false; }
}))JS";

TEST(PreviewWebViewEngineTest, TheViewLoadsWithItsStartupScriptInPlace) {
  if (QGuiApplication::platformName() != QStringLiteral("xcb"))
    GTEST_SKIP() << qApp->property("xvfbFailure").toString().toStdString();
  QQmlEngine engine;
  QJSValue model = engine.evaluate(QString::fromLatin1(kModel));
  ASSERT_FALSE(model.isError()) << model.toString().toStdString();
  QQmlComponent component(&engine, QUrl::fromLocalFile(QStringLiteral(TREVIX_PREVIEW_WEB_VIEW_QML)));
  ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
  std::unique_ptr<QObject> made(
      component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}}));
  ASSERT_TRUE(made) << component.errorString().toStdString();
  EXPECT_TRUE(model.property(QStringLiteral("attached")).toBool());

  QQuickWindow window;
  window.resize(390, 700);
  auto* view = qobject_cast<QQuickItem*>(made.get());
  ASSERT_TRUE(view);
  view->setParentItem(window.contentItem());
  view->setSize(QSizeF(390, 700));
  window.show();
  view->setProperty("url", QUrl(QStringLiteral(
                               "data:text/html,<!doctype html><title>page</title><p>page</p>")));
  ASSERT_TRUE(spinUntil(
      [&] { return model.property(QStringLiteral("finished")).property(0).isString(); }, 30s));
  EXPECT_TRUE(spinUntil(
      [&] { return view->property("title").toString() == QStringLiteral("started:page"); }, 10s))
      << view->property("title").toString().toStdString();
}

}  // namespace preview_web_view_engine_test
}  // namespace trevix::test
