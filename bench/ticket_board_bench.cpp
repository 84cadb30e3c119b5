// The Work pane's ticket board over a project of 1,000 tickets, every section read to its end:
// the first frame of the board from the restored board state (the view model's layout, the QML
// built and rendered), and the frame after one card changes while the board is scrolled to the
// bottom. A timed program on the offscreen platform unless another is set.
//
//   trevix_ticket_board_bench [--rounds N]     (default: 5 rounds)
//
// Last measured in Release, offscreen, two runs of 5 rounds, pinned to core 2 of a machine of
// 8 cores shared by other builds (load average 3.5): first frame cold 412 and 389 ms, warm
// median 239 and 251 ms; the frame after one card changed at the bottom, median 94 and 107 ms;
// 10 cards made for the first frame. Before cards were made only near the viewport, in the
// same conditions: cold 5,248 ms, warm 3,118 ms, changed frame 151 ms, every card made.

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

using bench_board::kListTickets;
using bench_board::ListBoard;

// Waits for the window's next rendered frame.
void awaitFrame(QQuickWindow& window) {
  bool swapped = false;
  const auto connection =
      QObject::connect(&window, &QQuickWindow::frameSwapped, [&swapped] { swapped = true; });
  window.update();
  while (!swapped) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QObject::disconnect(connection);
}

// The cards made under `item`: a card's place makes its card only near the viewport.
int cardsMade(const QQuickItem* item) {
  int made = item->property("made").toBool() ? 1 : 0;
  for (const QQuickItem* child : item->childItems()) made += cardsMade(child);
  return made;
}

struct Figures {
  double firstFrameMs = 0;
  double changedFrameMs = 0;
  int cardsMade = 0;
};

Figures oneRound(ListBoard& bench) {
  Figures figures;
  auto resolver = std::make_shared<AppStringResolver>();
  QQmlEngine engine;
  QuilmServices::install(engine,
                         {.clock = &bench.clock, .animationsDisabled = true, .resolver = resolver});
  QQuickWindow window;
  window.resize(420, 900);
  window.show();

  QElapsedTimer timer;
  timer.start();
  auto* view = new TicketBoardView(bench.board, resolver, &engine);
  engine.rootContext()->setContextProperty(QStringLiteral("benchBoard"), view);
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    import Quilm
    import TrevixTickets
    AppTheme {
      palette: Quilm.lightPalette
      TicketBoard { objectName: "board"; anchors.fill: parent; board: benchBoard }
    })",
                    QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (!root) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    std::exit(1);
  }
  root->setParentItem(window.contentItem());
  root->setSize(window.size());
  awaitFrame(window);
  figures.firstFrameMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  figures.cardsMade = cardsMade(root);
  if (!view->hasProject() || view->layout().slots.empty()) {
    std::fprintf(stderr, "the board shows no project\n");
    std::exit(1);
  }

  // To the bottom, then one card of the completed section changes.
  auto* flickable = root->findChild<QQuickItem*>(QStringLiteral("board"));
  if (flickable) {
    flickable->setProperty("contentY",
                           flickable->property("contentHeight").toDouble() - flickable->height());
  }
  awaitFrame(window);
  timer.restart();
  bench.gateway->board->put("ticket-850", RivuTicketBoardSection::completed, 5'000);
  bench.gateway->board->publish();
  awaitFrame(window);
  figures.changedFrameMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  delete root;
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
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
  trevix::ListBoard bench;
  std::vector<double> first;
  std::vector<double> changed;
  int cardsMade = 0;
  for (int round = 0; round < rounds; ++round) {
    const trevix::Figures figures = trevix::oneRound(bench);
    first.push_back(figures.firstFrameMs);
    changed.push_back(figures.changedFrameMs);
    cardsMade = figures.cardsMade;
  }
  std::printf(
      "ticket board of %d tickets: first frame cold %.1f ms, warm median %.1f ms; "
      "frame after one card changed at the bottom: median %.1f ms; %d cards made for "
      "the first frame\n",
      trevix::kListTickets, first.front(),
      trevix::median(std::vector<double>(first.begin() + (rounds > 1 ? 1 : 0), first.end())),
      trevix::median(changed), cardsMade);
  return 0;
}
