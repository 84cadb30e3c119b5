// The conversation timeline with 1,000 mixed rows (replies with markdown, the user's messages,
// thinking steps, activities): time to its first frame, frame times while scrolling and while a
// reply reveals, and the time an older page of 50 rows takes to show. A timed program: it prints
// figures and asserts nothing. Runs on the offscreen platform.
//
// Last measured in Release, offscreen, pinned to one core of a machine of 8 cores whose other
// cores built for others (load average 5 to 9), six runs: first frame of 1,000 rows 60 to 85 ms
// with the views' types loaded (cold, loading them once per program, 120 to 164 ms), scrolling
// 40 px a frame median 0.8 to 1.3 ms, worst 46 to 69 ms, a reply revealing median 0.05 to
// 0.08 ms, worst 0.1 to 1.3 ms, an older page of 50 rows shown 46 to 64 ms.

#include "bench_quick.h"
#include "bench_support.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/value.h"
#include "chat/views/conversation_timeline_model.h"
#include "shell/texts/app_string_resolver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixChatPlugin)

namespace {

using trevix::ConversationTimelineEntry;
using trevix::ConversationTimelineEntryType;
using trevix::RivuMessage;
using trevix::RivuMessageAuthor;

ConversationTimelineEntry row(int n, trevix::Instant now, int ageSeconds) {
  const std::string id = "row-" + std::to_string(n);
  const std::string created = (now - std::chrono::seconds(ageSeconds)).toIso8601();
  trevix::RivuConversationFeedEntry feed{.id = id};
  if (n % 10 == 7) {
    feed.kind = "activity";
    feed.presentation = std::make_shared<const trevix::Value>(
        trevix::Value{{"isActive", false}, {"label", "paused"}, {"detail", "Waiting"}});
    return {.id = id, .type = ConversationTimelineEntryType::activity, .feedEntry = feed};
  }
  RivuMessage message{.id = id,
                      .author = n % 2 ? RivuMessageAuthor::worker : RivuMessageAuthor::user,
                      .createdAtIso8601 = created};
  if (n % 10 == 3) {
    message.agentOutputKind = "thinking";
    message.body = "Looking at the **router**.\n\nThen at the tests of step " + std::to_string(n);
  } else if (n % 2) {
    message.body = "## Step " + std::to_string(n) +
                   "\n\nChanged `router.cpp` and [the guide](https://example.com).\n\n- one\n- two";
  } else {
    message.body = "Please look at item " + std::to_string(n);
  }
  return {.id = id,
          .createdAtIso8601 = created,
          .type = ConversationTimelineEntryType::message,
          .message = message,
          .feedEntry = feed};
}

using trevix::bench::settle;

double frame(QQuickWindow& window) {
  QElapsedTimer timer;
  timer.start();
  window.grabWindow();
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const trevix::bench::FinishPendingWorkAtExit finishing;
  auto engine = trevix::bench::quickEngine();

  trevix::SystemClock clock;
  trevix::DebugLog log(clock, std::make_shared<trevix::MemoryLogSink>());
  const trevix::Instant now = clock.now();
  std::vector<ConversationTimelineEntry> rows;
  for (int n = 0; n < 1000; ++n) rows.push_back(row(n, now, 3600 + (1000 - n)));
  auto* model = new trevix::ConversationTimelineModel(
      clock, std::make_shared<trevix::AppStringResolver>(), &log,
      {.loadOlder = []() -> QCoro::Task<void> { co_return; }}, engine.get());
  engine->rootContext()->setContextProperty(QStringLiteral("timelineModel"), model);

  QQuickWindow window;
  window.resize(420, 900);
  QQmlComponent component(engine.get());
  component.setData(R"qml(
    import QtQuick
    import Quilm
    import TrevixChat
    AppTheme {
      palette: Quilm.lightPalette
      ConversationTimeline { anchors.fill: parent; timeline: timelineModel }
    })qml",
                    QUrl());
  // Opens the conversation in the window and times it to its first frame.
  const auto open = [&](const std::string& conversation, const char* what) -> QQuickItem* {
    QElapsedTimer firstFrame;
    firstFrame.start();
    model->setTimeline(conversation, {.timeline = rows}, false, true);
    auto* opened = qobject_cast<QQuickItem*>(component.create());
    if (!opened) {
      std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
      std::exit(1);
    }
    opened->setParentItem(window.contentItem());
    opened->setSize(QSizeF(420, 900));
    window.show();
    settle();
    frame(window);
    std::printf("%-32s  %7.2f ms\n", what, static_cast<double>(firstFrame.nsecsElapsed()) / 1e6);
    return opened;
  };
  // The first includes loading the views' types, once per program.
  QQuickItem* root = open("project-p1", "first frame of 1,000 rows, cold");
  delete root;
  settle();
  root = open("project-p2", "first frame of 1,000 rows");

  auto* list = root->findChild<QQuickItem*>(QStringLiteral("trevix-code-assistant-item-list"));
  std::vector<double> scrolling;
  for (int step = 0; step < 120; ++step) {
    list->setProperty("contentY", list->property("contentY").toDouble() - 40);
    settle();
    scrolling.push_back(frame(window));
  }
  trevix::bench::reportMedianAndWorst("scrolling 40 px a frame", scrolling, "frames");

  // Back at the latest row, a reply arrives and reveals its text.
  list->setProperty("contentY", list->property("contentY").toDouble() + 120 * 40);
  settle();
  model->reportScroll(0, 1e6, false);
  RivuMessage reply{.id = "reply",
                    .author = RivuMessageAuthor::worker,
                    .body =
                        "A fresh reply that reveals word by word, with **markdown** and a list:"
                        "\n\n- first\n- second\n- third",
                    .createdAtIso8601 = clock.now().toIso8601()};
  rows.push_back({.id = "reply",
                  .createdAtIso8601 = reply.createdAtIso8601,
                  .type = ConversationTimelineEntryType::message,
                  .message = reply,
                  .feedEntry = trevix::RivuConversationFeedEntry{.id = "reply"}});
  model->setTimeline("project-p2", {.timeline = rows}, false, true);
  std::vector<double> revealing;
  for (int step = 0; step < 60; ++step) {
    settle();
    revealing.push_back(frame(window));
  }
  trevix::bench::reportMedianAndWorst("a reply revealing", revealing, "frames");

  // An older page of 50 rows arrives above.
  std::vector<ConversationTimelineEntry> older;
  for (int n = 0; n < 50; ++n) older.push_back(row(-1 - n, now, 8000 + n));
  std::reverse(older.begin(), older.end());
  older.insert(older.end(), rows.begin(), rows.end());
  QElapsedTimer page;
  page.start();
  model->setTimeline("project-p2", {.timeline = older}, false, true);
  settle();
  frame(window);
  std::printf("older page of 50 rows shown       %7.2f ms\n",
              static_cast<double>(page.nsecsElapsed()) / 1e6);
  delete root;
  return 0;
}
