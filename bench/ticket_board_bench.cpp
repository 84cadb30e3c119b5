// The Work pane's ticket board over a project of 1,000 tickets, every section read to its end,
// each figure beside its anchor in the same run: the first frame of the live board (the view
// model's layout, the QML built and rendered) and of the same board opened again from the
// account's stored board before any live snapshot, beside a bare ListView of 1,000 rows; the
// frames of a reader scrolling down the board and the frame after one card changes while the
// board is scrolled to the bottom, beside a frame at 60 Hz; and the cards and items made for the
// first frame; of the first frame and of the changed one, the share of the view model and the
// providers before QML sees the change. A timed program on the offscreen platform unless another
// is set.
//
//   trevix_ticket_board_bench [--rounds N]     (default: 5 rounds after a first, cold one)
//
// Last measured in Release, offscreen, on a machine of 15 cores shared by other builds, each run
// of this build alternating with one of the build before snapshots shared their lists. Under a
// load of 10 to 12: first frame warm median 90-105 ms (before: 106-112 ms), of it the view model
// 5-7 ms; the frame after one card changed median 26 ms, of it 25 ms until the view model's change
// (before: 43-54 ms, then with a second list provider that the program lacks); the bare
// ListView's first frame 4-5 ms; 10 cards and 3,582 items made for the first frame (before:
// 4,182). Under a load of 18 to 20, before the reconciliation stopped copying every ticket: first
// frame 170-177 ms (before 197-241 ms), changed frame 41-46 ms (before 81-115 ms).
// Then, under a load of 12 to 15, alternating with the build before the board's cache was encoded
// off the loop and a pass that changed no entry stopped rebuilding the board's state: the frame
// after one card changed median 22-26 ms, worst 25-28 (before: 42-43 ms, worst 48-50), of it
// 19-22 ms until the view model's change (before 40-41 ms); the first frame unchanged (152-169 ms
// against 161-170, the bare ListView 7-9 ms), and still 3,582 items for it.
// Then, under a load of 17 to 24, alternating with the build before the board became one list
// view over a flat list of rows (made near the viewport only) and its cards made their progress
// rings, tooltips and confirmation pills only when shown: first frame median 66-78 ms, worst
// 81-134 (before: 167-191 ms, worst 178-235), of it the view model 8-10 ms; from the cache 48-58
// ms (before 108-140); 9 cards and 849 items for the first frame (before 10 and 3,582); scrolling
// median 7.3-7.5 ms, most frames 4-8 ms, worst 40-48 ms under that load (before 8.5-9.9, worst
// 29-45); the frame after one card changed median 25-32 ms, worst 33-43 (before 21-25, worst
// 22-36), of it the providers' synchronous part of the change 13-15 ms (before 9-13) and the view
// model's rebuild of every row about 10 ms in both. Under a load of 14 to 17, the same pair: first
// frame 54 ms (before 143), the frame after one card changed 20.6 ms (before 22.7), scrolling
// median 6.9 ms (before 8.3), worst 38 (before 26): mostly the first frame of a scroll, when the
// list makes the rows of its cache extent at once.

#include "bench_quick.h"

#include "bench_support.h"

#include "quilm/engine/quilm_services.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "ticket_bench_board.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/presentation/ticket_board_provider_impl.h"
#include "tickets/views/ticket_board_view.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QElapsedTimer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using bench_board::CachedBoard;
using bench_board::kListTickets;
using bench_board::ListBoard;

// The cards made under `item`: the board's list makes the rows near its viewport only.
int cardsMade(const QQuickItem* item) {
  int made = item->property("made").toBool() ? 1 : 0;
  for (const QQuickItem* child : item->childItems()) made += cardsMade(child);
  return made;
}

// Every item under `item`, itself included.
int itemsUnder(const QQuickItem* item) {
  int count = 1;
  for (const QQuickItem* child : item->childItems()) count += itemsUnder(child);
  return count;
}

double msSince(const QElapsedTimer& timer) {
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

void drawn(QQuickWindow& window) {
  bench::waitForFrame(window, [] { return true; });
}

struct Figures {
  double firstFrameMs = 0;
  // Of it, the view model over the providers, before any QML.
  double firstModelMs = 0;
  double changedFrameMs = 0;
  // Of it, the providers' and the view model's work until the view model told QML.
  double changedLaidOutMs = 0;
  std::vector<double> scrollingMs;
  int cardsMade = 0;
  int items = 0;
};

constexpr const char* kBoard = R"(
    import QtQuick
    import Quilm
    import TrevixTickets
    AppTheme {
      palette: Quilm.lightPalette
      TicketBoard { objectName: "board"; anchors.fill: parent; board: benchBoard }
    })";

// The anchor: a bare ListView of 1,000 rows, each a framed title and a line of text.
constexpr const char* kBareList = R"(
    import QtQuick
    ListView {
      anchors.fill: parent
      model: 1000
      delegate: Rectangle {
        required property int index
        width: ListView.view.width
        height: 120
        border.color: "#ddd"
        radius: 12
        Column {
          x: 16; y: 16
          Text { text: "Ticket " + index; font.bold: true }
          Text { text: "A description of the ticket's work" }
        }
      }
    })";

// The board's view over `board` from nothing to its first frame; then, over a live board, the
// frames of a reader scrolling down it and the frame after one card changed at the bottom.
Figures oneRound(QQmlEngine& engine, QQuickWindow& window,
                 const std::shared_ptr<TicketBoardProviderImpl>& board,
                 const std::shared_ptr<const StringResolver>& resolver, ListBoard* live) {
  Figures figures;
  QElapsedTimer timer;
  timer.start();
  auto* view = new TicketBoardView(board, resolver, &engine);
  figures.firstModelMs = msSince(timer);
  engine.rootContext()->setContextProperty(QStringLiteral("benchBoard"), view);
  QQmlComponent component(&engine);
  component.setData(kBoard, QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (!root) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    std::exit(1);
  }
  root->setParentItem(window.contentItem());
  root->setSize(window.size());
  drawn(window);
  figures.firstFrameMs = msSince(timer);
  figures.cardsMade = cardsMade(root);
  figures.items = itemsUnder(root);
  if (!view->hasProject() || view->layout().slots.empty()) {
    std::fprintf(stderr, "the board shows no project\n");
    std::exit(1);
  }
  if (live) {
    auto* flickable = root->findChild<QQuickItem*>(QStringLiteral("board"));
    // A reader scrolls down 60 px a frame for a screen and a half.
    for (int step = 0; step < 24; ++step) {
      timer.restart();
      flickable->setProperty("contentY", flickable->property("contentY").toDouble() + 60);
      drawn(window);
      figures.scrollingMs.push_back(msSince(timer));
    }
    // To the bottom, then one card of the completed section changes.
    for (int pass = 0; pass < 2; ++pass) {
      QMetaObject::invokeMethod(flickable, "positionViewAtEnd");
      drawn(window);
    }
    timer.restart();
    double laidOutMs = -1;
    const QMetaObject::Connection laidOut =
        QObject::connect(view, &TicketBoardView::changed, view, [&laidOutMs, &timer] {
          if (laidOutMs < 0) laidOutMs = msSince(timer);
        });
    live->gateway->board->put("ticket-850", RivuTicketBoardSection::completed, 5'000);
    live->gateway->board->publish();
    drawn(window);
    figures.changedFrameMs = msSince(timer);
    figures.changedLaidOutMs = laidOutMs;
    QObject::disconnect(laidOut);
  }
  delete root;
  delete view;
  return figures;
}

double bareFirstFrame(QQmlEngine& engine, QQuickWindow& window) {
  QElapsedTimer timer;
  timer.start();
  QQmlComponent component(&engine);
  component.setData(kBareList, QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  root->setParentItem(window.contentItem());
  root->setSize(window.size());
  drawn(window);
  const double ms = msSince(timer);
  delete root;
  return ms;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  QGuiApplication app(argc, argv);
  const trevix::bench::FinishPendingWorkAtExit finishing;
  trevix::ListBoard live(/*cacheEnabled=*/true, /*withList=*/false);
  auto resolver = std::make_shared<trevix::AppStringResolver>();
  QQmlEngine engine;
  trevix::bench::installQuickServices(engine, &live.clock, resolver);
  QQuickWindow window;
  window.resize(420, 900);
  window.show();

  std::vector<double> bare;
  std::vector<double> first;
  std::vector<double> firstModel;
  std::vector<double> cached;
  std::vector<double> changed;
  std::vector<double> changedLaidOut;
  std::vector<double> scrolling;
  trevix::Figures last;
  std::size_t cachedTickets = 0;
  for (int round = 0; round < rounds + 1; ++round) {
    bare.push_back(trevix::bareFirstFrame(engine, window));
    last = trevix::oneRound(engine, window, live.board, resolver, &live);
    first.push_back(last.firstFrameMs);
    firstModel.push_back(last.firstModelMs);
    changed.push_back(last.changedFrameMs);
    changedLaidOut.push_back(last.changedLaidOutMs);
    scrolling.insert(scrolling.end(), last.scrollingMs.begin(), last.scrollingMs.end());
    // The same board opened again from the account's stored board.
    trevix::bench_board::CachedBoard restored(live);
    cachedTickets = restored.ticketsShown();
    cached.push_back(
        trevix::oneRound(engine, window, restored.board, resolver, nullptr).firstFrameMs);
  }
  std::printf("ticket board of %d tickets, %d rounds after a first, cold one:\n",
              trevix::kListTickets, rounds);
  std::printf(
      "  first frame, cold: board %.1f ms, from the cache %.1f ms (bare ListView of 1,000 "
      "rows %.1f ms)\n",
      first.front(), cached.front(), bare.front());
  const auto warm = [](const std::vector<double>& all) {
    return std::vector<double>(all.begin() + 1, all.end());
  };
  trevix::bench::reportMedianAndWorst("  first frame, live board", warm(first), "rounds");
  trevix::bench::reportMedianAndWorst("    of it the view model", warm(firstModel), "rounds");
  std::printf("  %zu tickets from the cache:\n", cachedTickets);
  trevix::bench::reportMedianAndWorst("  first frame, from the cache", warm(cached), "rounds");
  trevix::bench::reportMedianAndWorst("  anchor: bare ListView first frame", warm(bare), "rounds");
  trevix::bench::reportMedianAndWorst("  scrolling 60 px a frame", scrolling, "frames");
  trevix::bench::reportMedianAndWorst("  frame after one card changed", changed, "rounds");
  trevix::bench::reportMedianAndWorst("    of it until the view model's change", changedLaidOut,
                                      "rounds");
  std::printf(
      "  anchor: one frame at 60 Hz 16.7 ms; %d cards made and %d items for the first "
      "frame\n",
      last.cardsMade, last.items);
  return 0;
}
