// The composer with a 20,000-character draft: the time from one keystroke to the next frame drawn,
// over 60 keystrokes at the end of the draft. A timed program: it prints figures and asserts
// nothing. Runs on the offscreen platform.

#include "base/clock.h"
#include "chat/session/chat_session_binding.h"
#include "chat/views/chat_composer_model.h"
#include "quilm/engine/quilm_services.h"
#include "shell/texts/app_string_resolver.h"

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

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixMediaPlugin)
Q_IMPORT_QML_PLUGIN(TrevixChatPlugin)

namespace {

void settle() {
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-40s median %7.2f ms   worst %7.2f ms   (%zu keystrokes)\n", what,
              times[times.size() / 2], times.back(), times.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  auto engine = std::make_unique<QQmlEngine>();
  trevix::QuilmServices::Options options;
  options.appearance.watchPortal = false;
  options.animationsDisabled = true;
  trevix::QuilmServices::install(*engine, std::move(options));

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
  window.resize(900, 700);
  QQmlComponent component(engine.get());
  component.setData(R"qml(
    import QtQuick
    import Quilm
    import TrevixChat
    AppTheme {
      id: root
      palette: Quilm.lightPalette
      ChatComposer { composer: composerModel; width: root.width; anchors.bottom: root.bottom
                     desktop: true }
    })qml",
                    QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (!root) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  root->setParentItem(window.contentItem());
  root->setSize(QSizeF(900, 700));
  window.show();
  settle();
  window.grabWindow();

  auto* field = root->findChild<QQuickItem*>(QStringLiteral("trevix-code-composer-text-field"));
  auto* editor = field ? field->property("editor").value<QQuickItem*>() : nullptr;
  if (!editor) {
    std::fprintf(stderr, "no composer field\n");
    return 1;
  }
  editor->forceActiveFocus();
  editor->setProperty("cursorPosition", editor->property("length"));
  settle();

  std::vector<double> keystrokes;
  for (int n = 0; n < 60; ++n) {
    QElapsedTimer timer;
    timer.start();
    const QString typed(QChar(u'a' + n % 26));
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, typed);
    QCoreApplication::sendEvent(&window, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, typed);
    QCoreApplication::sendEvent(&window, &release);
    settle();
    window.grabWindow();
    keystrokes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  report("keystroke in a 20,000-character draft", keystrokes);
  std::printf("draft now %zu characters, %d sends\n", text->text().size(), sends);
  return 0;
}
