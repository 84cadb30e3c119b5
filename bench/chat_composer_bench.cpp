// The composer with a 20,000-character draft: the time from one keystroke to the next frame drawn,
// over 60 keystrokes at the end of the draft; and Enter in the chat page's composer, over the
// embedded backend, to the frame that shows the optimistic row, over 30 messages. A timed program:
// it prints figures and asserts nothing. Runs on the offscreen platform.

#include "bench_chat_workspace.h"
#include "bench_quick.h"
#include "bench_support.h"

#include "base/clock.h"
#include "chat/composer/composer_draft_persistence_impl.h"
#include "chat/session/chat_composer_controller.h"
#include "chat/session/chat_session_binding.h"
#include "chat/views/chat_composer_model.h"
#include "chat/views/chat_page_view.h"
#include "shell/texts/app_string_resolver.h"

#include <QtCore/QAbstractItemModel>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Times the composer in two passes that share one QML engine. The first binds a composer model
// alone to a long draft and feeds it letters; the second builds a whole chat page over a workspace
// and sends messages with Enter. Both load their view through showIn, find the inner editor with
// composerEditor and type with pressKey. A sample ends with grabWindow, which renders before it
// returns, so drawing is part of the figure. Models are set as context properties before the QML
// that names them is created.
Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixMediaPlugin)
Q_IMPORT_QML_PLUGIN(TrevixChatPlugin)

namespace {

using trevix::bench::settle;

// Sends both events straight to the window, which passes them to the item with active focus, so
// the editor must hold focus first. sendEvent returns after delivery and takes no ownership, which
// is why the events can live on the stack.
void pressKey(QQuickWindow& window, int key, const QString& typed) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, typed);
  QCoreApplication::sendEvent(&window, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, typed);
  QCoreApplication::sendEvent(&window, &release);
}

// Searches by object name through all descendants of a non-null root, then reads the field's inner
// editor, the item that takes focus and the cursor. The result is null when the field is missing
// or its property holds no item.
QQuickItem* composerEditor(QQuickItem* root) {
  auto* field = root->findChild<QQuickItem*>(QStringLiteral("trevix-code-composer-text-field"));
  return field ? field->property("editor").value<QQuickItem*>() : nullptr;
}

// The view of `qml` in a window of 900 by 700, drawn once; none when it does not build.
QQuickItem* showIn(QQmlEngine& engine, QQuickWindow& window, const char* qml) {
  QQmlComponent component(&engine);
  component.setData(qml, QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (!root) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return nullptr;
  }
  window.resize(900, 700);
  // This sets only the visual parent; the created object still belongs to the caller.
  root->setParentItem(window.contentItem());
  root->setSize(QSizeF(900, 700));
  window.show();
  settle();
  // Drawing once here keeps the cost of the first frame out of the callers' samples.
  window.grabWindow();
  return root;
}

// Enter in the chat page's composer to the frame that shows the optimistic row, each message
// then delivered before the next.
int measureEnterToOptimisticRow(QQmlEngine& engine,
                                std::shared_ptr<const trevix::StringResolver> resolver) {
  // Declared first because the page keeps pointers to its clock and log, and so must be deleted
  // before it.
  trevix::bench::SendBenchWorkspace workspace;
  const auto persistence = trevix::ComposerDraftPersistenceImpl::create(
      false, trevix::Value::object(),
      {.clock = &workspace.clock, .log = &workspace.log, .clientCache = workspace.cache});
  auto* page = new trevix::ChatPageView(
      {.chat = workspace.chat,
       .persistence = persistence,
       .composerController = std::make_shared<trevix::ChatComposerController>(),
       .resolver = std::move(resolver),
       .clock = &workspace.clock,
       .log = &workspace.log},
      &engine);
  engine.rootContext()->setContextProperty(QStringLiteral("chatPage"), page);
  std::vector<double> modelRows;
  // Both lists are filled from one timer: a row that reaches the model after 2 ms and takes 6 ms
  // to draw gives 2 in modelRows and 8 here.
  std::vector<double> rows;
  {
    QQuickWindow window;
    QQuickItem* root = showIn(engine, window, R"qml(
      import QtQuick
      import Quilm
      import TrevixChat
      AppTheme {
        palette: Quilm.lightPalette
        ChatPageContainer { anchors.fill: parent; page: chatPage }
      })qml");
    QQuickItem* editor = root ? composerEditor(root) : nullptr;
    auto* timeline = qobject_cast<QAbstractItemModel*>(page->timeline());
    auto* composer = qobject_cast<trevix::ChatComposerModel*>(page->composer());
    if (!editor || !timeline || !composer) {
      std::fprintf(stderr, "no chat page composer\n");
      return 1;
    }
    editor->forceActiveFocus();
    for (std::size_t n = 0; n < 30; ++n) {
      composer->setText(QStringLiteral("Message %1").arg(n));
      // Lets the effects of setting the text finish before the clock starts.
      settle();
      const int before = timeline->rowCount();
      QElapsedTimer timer;
      timer.start();
      pressKey(window, Qt::Key_Return, QStringLiteral("\r"));
      // Polls without sleeping, so the row is noticed as soon as a pass over the events adds it.
      // After 5 seconds the wait ends anyway and the time elapsed is recorded as the sample.
      while (timeline->rowCount() <= before && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
      }
      modelRows.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
      window.grabWindow();
      rows.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
      // Waits outside the timed part, so one message's delivery does not run into the next sample.
      // As n starts at 0, the count passed is 1 for the first message and 30 for the last.
      trevix::bench::sendBenchSpin(
          [&] { return trevix::bench::sendBenchDurable(*workspace.chat, n + 1); });
    }
    // The view goes before its window, and both before the page that its bindings read.
    delete root;
  }
  delete page;
  persistence->dispose();
  trevix::bench::reportMedianAndWorst("Enter to the optimistic row in the list", modelRows,
                                      "messages");
  trevix::bench::reportMedianAndWorst("Enter to the optimistic row drawn", rows, "messages");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which picks its platform when constructed; a value
  // already in the environment is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const trevix::bench::FinishPendingWorkAtExit finishing;
  auto engine = trevix::bench::quickEngine();

  // 20,000 characters in lines of 80, as a long pasted draft.
  std::string draft;
  while (draft.size() < 20000) {
    draft += std::string(79, 'a' + static_cast<char>(draft.size() / 80 % 26)) + "\n";
  }
  draft.resize(20000);
  auto text = std::make_shared<trevix::ChatSessionTextController>(draft);
  int sends = 0;
  auto* model = new trevix::ChatComposerModel(std::make_shared<trevix::AppStringResolver>(),
                                              {.send = [&sends] { ++sends; }}, {}, engine.get());
  model->setState({.text = text, .performanceKey = "balanced"});
  engine->rootContext()->setContextProperty(QStringLiteral("composerModel"), model);

  QQuickWindow window;
  QQuickItem* root = showIn(*engine, window, R"qml(
    import QtQuick
    import Quilm
    import TrevixChat
    AppTheme {
      id: root
      palette: Quilm.lightPalette
      ChatComposer { composer: composerModel; width: root.width; anchors.bottom: root.bottom
                     desktop: true }
    })qml");
  QQuickItem* editor = root ? composerEditor(root) : nullptr;
  if (!editor) {
    std::fprintf(stderr, "no composer field\n");
    return 1;
  }
  editor->forceActiveFocus();
  // Puts the cursor after the last character, so that typing extends the draft instead of landing
  // at its start.
  editor->setProperty("cursorPosition", editor->property("length"));
  settle();

  std::vector<double> keystrokes;
  for (int n = 0; n < 60; ++n) {
    QElapsedTimer timer;
    timer.start();
    // The key code sent is 0, so the character travels only in the event's text. The 60 keystrokes
    // run through the alphabet twice and then from 'a' to 'h'.
    const QString typed(QChar(u'a' + n % 26));
    pressKey(window, 0, typed);
    settle();
    window.grabWindow();
    keystrokes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  trevix::bench::reportMedianAndWorst("keystroke in a 20,000-character draft", keystrokes,
                                      "keystrokes");
  // If every keystroke enters one character, the size printed is 20,060.
  std::printf("draft now %zu characters, %d sends\n", text->text().size(), sends);
  return measureEnterToOptimisticRow(*engine, std::make_shared<trevix::AppStringResolver>());
}
