// The conversation timeline with 1,000 mixed rows (replies with markdown, the user's messages,
// thinking steps, activities), each figure beside a bare ListView of the same rows' texts in the
// same run: the first frame on the program's first open of a conversation (the views' types
// loaded before it, as the chat page loads them, and timed apart) and warm; frames while a reader
// scrolls toward older rows with a trackpad, each timed from its input event to the frame drawn;
// the frames of a reply revealing its text, each timed from its reveal step to the frame drawn;
// and the time an older page of 50 rows takes to show. A timed program: it prints figures and
// asserts nothing. Runs on the offscreen platform.
//
// Last measured in Release, offscreen, pinned to one core of a machine of 15 cores under a load
// average of 13 to 29 (other builds and tests), QML compiled to byte code in the build: first
// open 64 to 81 ms with the types loaded before it in 32 to 39 ms (the bare ListView's first 15
// to 17 ms); warm median 40 to 51 ms, 3.4 to 3.9x the bare ListView's 12 to 14 ms; a reader
// scrolling 40 px a frame median 5.7 to 6.0 ms, worst 17 to 29 ms (bare median 5.3 ms, worst 6.6
// to 7.0 ms). Before the viewport read the list's end from its newest row, an opened conversation
// built each shown row twice: warm 64 to 72 ms, 4.7 to 5.3x.

#include "bench_quick.h"
#include "bench_support.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/value.h"
#include "chat/views/conversation_timeline_model.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/reveal/text_reveal_item.h"
#include "shell/texts/app_string_resolver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtGui/QGuiApplication>
#include <QtGui/QWheelEvent>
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
#include <utility>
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

double msSince(const QElapsedTimer& timer) {
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// The next frame drawn, whatever changed.
void drawn(QQuickWindow& window) {
  trevix::bench::waitForFrame(window, [] { return true; });
}

// One trackpad step of `pixels` over the list's middle: positive scrolls toward older rows.
void wheel(QQuickWindow& window, double pixels, Qt::ScrollPhase phase) {
  const QPointF at(window.width() / 2.0, window.height() / 2.0);
  QWheelEvent event(at, window.mapToGlobal(at), QPoint(0, static_cast<int>(pixels)),
                    QPoint(0, static_cast<int>(pixels * 3)), Qt::NoButton, Qt::NoModifier, phase,
                    false);
  QCoreApplication::sendEvent(&window, &event);
}

// The text reveals drawn under `item` (the list's rows are its visual children, not its objects').
std::vector<trevix::TextRevealItem*> revealersUnder(QQuickItem* item) {
  std::vector<trevix::TextRevealItem*> found;
  if (auto* revealer = qobject_cast<trevix::TextRevealItem*>(item)) found.push_back(revealer);
  for (QQuickItem* child : item->childItems()) {
    const std::vector<trevix::TextRevealItem*> under = revealersUnder(child);
    found.insert(found.end(), under.begin(), under.end());
  }
  return found;
}

// The bare anchor: a ListView of the same model, each row its body as plain wrapped text.
constexpr const char* kBareList = R"qml(
  import QtQuick
  ListView {
    anchors.fill: parent
    model: timelineModel
    verticalLayoutDirection: ListView.BottomToTop
    delegate: Text {
      required property string body
      width: ListView.view.width
      wrapMode: Text.Wrap
      text: body
    }
  })qml";

constexpr const char* kTimeline = R"qml(
  import QtQuick
  import Quilm
  import TrevixChat
  AppTheme {
    palette: Quilm.lightPalette
    ConversationTimeline { anchors.fill: parent; timeline: timelineModel }
  })qml";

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
  window.show();
  QQmlComponent bare(engine.get());
  bare.setData(kBareList, QUrl());
  QQmlComponent timeline(engine.get());
  // Opens a conversation in the window: the time from its rows given to its first frame drawn.
  int conversations = 0;
  const auto open = [&](QQmlComponent& component, double* ms) -> QQuickItem* {
    // The model takes its rows; the copy it is given is the benchmark's, made before the clock.
    std::vector<ConversationTimelineEntry> given = rows;
    QElapsedTimer firstFrame;
    firstFrame.start();
    model->setTimeline("project-p" + std::to_string(++conversations),
                       {.timeline = std::move(given)}, false, true);
    if (component.isNull()) component.setData(kTimeline, QUrl());
    auto* opened = qobject_cast<QQuickItem*>(component.create());
    if (!opened) {
      std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
      std::exit(1);
    }
    opened->setParentItem(window.contentItem());
    opened->setSize(QSizeF(420, 900));
    settle();
    drawn(window);
    *ms = msSince(firstFrame);
    return opened;
  };
  double ms = 0;
  // The bare list first, so that Qt Quick's own types are loaded before the timeline's first open,
  // as they are in the program by the time a conversation opens.
  delete open(bare, &ms);
  const double bareCold = ms;
  // The program's chat page loads the timeline's types when it is shown, before a conversation's
  // rows come: they are loaded here first, and timed on their own.
  QElapsedTimer typesLoaded;
  typesLoaded.start();
  timeline.setData(kTimeline, QUrl());
  const double typesMs = msSince(typesLoaded);
  delete open(timeline, &ms);
  std::printf("first frame of 1,000 rows, first open   %7.2f ms   (bare ListView, first: %.2f ms; "
              "the views' types loaded before it in %.2f ms)\n",
              ms, bareCold, typesMs);
  std::vector<double> bareWarm;
  std::vector<double> timelineWarm;
  for (int round = 0; round < 5; ++round) {
    delete open(bare, &ms);
    settle();
    bareWarm.push_back(ms);
    delete open(timeline, &ms);
    settle();
    timelineWarm.push_back(ms);
  }
  const double bareMedian = trevix::bench::median(bareWarm);
  const double timelineMedian = trevix::bench::median(timelineWarm);
  std::printf("first frame of 1,000 rows, warm          median %7.2f ms   worst %7.2f ms   "
              "(bare ListView median %.2f ms: %.1fx)\n",
              timelineMedian, trevix::bench::worst(timelineWarm), bareMedian,
              timelineMedian / std::max(bareMedian, 1e-3));

  // A reader scrolls toward older rows, 40 px a frame, with the trackpad; the bare list likewise.
  const auto scroll = [&](QQuickItem* list, std::vector<double>* frames) {
    const double start = list->property("contentY").toDouble();
    wheel(window, 0, Qt::ScrollBegin);
    for (int step = 0; step < 120; ++step) {
      QElapsedTimer timer;
      timer.start();
      wheel(window, 40, Qt::ScrollUpdate);
      settle();
      drawn(window);
      frames->push_back(msSince(timer));
    }
    wheel(window, 0, Qt::ScrollEnd);
    settle();
    return start - list->property("contentY").toDouble();
  };
  QQuickItem* bareRoot = open(bare, &ms);
  std::vector<double> bareScrolling;
  const double bareScrolled = scroll(bareRoot, &bareScrolling);
  delete bareRoot;
  settle();
  QQuickItem* root = open(timeline, &ms);
  auto* list = root->findChild<QQuickItem*>(QStringLiteral("trevix-code-assistant-item-list"));
  std::vector<double> scrolling;
  const double scrolled = scroll(list, &scrolling);
  trevix::bench::reportMedianAndWorst("scrolling 40 px a frame", scrolling, "frames");
  std::printf("  scrolled %.0f px toward older rows; bare ListView median %.2f ms, worst %.2f ms "
              "(scrolled %.0f px)\n",
              scrolled, trevix::bench::median(bareScrolling), trevix::bench::worst(bareScrolling),
              bareScrolled);

  // Back at the latest row, a reply arrives and reveals its text, animations on as a user has
  // them; each frame is timed from the reveal step that changed the text.
  model->latestPressed();
  settle();
  drawn(window);
  model->reportScroll(0, 1e6, false);
  trevix::QuilmServices::of(*engine).setAnimationsDisabled(false);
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
  model->setTimeline("project-p" + std::to_string(conversations), {.timeline = rows}, false,
                     true);
  // The reply's row is made with the frame that lays it out; its steps are timed from then on.
  settle();
  drawn(window);
  std::vector<double> revealing;
  QElapsedTimer step;
  bool stepped = false;
  std::vector<QMetaObject::Connection> steps;
  for (auto* revealer : revealersUnder(root)) {
    steps.push_back(QObject::connect(revealer, &trevix::TextRevealItem::shownChanged, [&] {
      if (!stepped) step.start();
      stepped = true;
    }));
  }
  const QMetaObject::Connection swaps =
      QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
        if (!std::exchange(stepped, false)) return;
        revealing.push_back(msSince(step));
      });
  QElapsedTimer revealBound;
  revealBound.start();
  while (revealing.size() < 200 && revealBound.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    if (stepped) window.update();
  }
  QObject::disconnect(swaps);
  for (const auto& connection : steps) QObject::disconnect(connection);
  std::printf("  the reply %s while the list followed the latest row (%s)\n",
              revealing.empty() ? "revealed no step" : "revealed its text",
              model->followsLatest() ? "it did" : "it did not");
  if (revealing.empty()) revealing.push_back(0);
  trevix::bench::reportMedianAndWorst("a reply revealing", revealing, "frames that drew a step");
  trevix::QuilmServices::of(*engine).setAnimationsDisabled(true);

  // An older page of 50 rows arrives above.
  std::vector<ConversationTimelineEntry> older;
  for (int n = 0; n < 50; ++n) older.push_back(row(-1 - n, now, 8000 + n));
  std::reverse(older.begin(), older.end());
  older.insert(older.end(), rows.begin(), rows.end());
  QElapsedTimer page;
  page.start();
  model->setTimeline("project-p" + std::to_string(conversations), {.timeline = older}, false,
                     true);
  settle();
  drawn(window);
  std::printf("older page of 50 rows shown             %7.2f ms\n", msSince(page));
  delete root;
  return 0;
}
