// Lays out a conversation of 500 messages in the design system's message views, 50 of them long
// markdown (cut to their plain form), first and again after a width change. A timed program: it
// prints figures and asserts nothing. Runs on the offscreen platform.

#include "bench_quick.h"
#include "bench_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <cstdio>
#include <memory>

// A statically linked QML plugin has to be referenced like this, or the linker may drop it and
// `import Quilm` would not resolve. The macro belongs at global scope, outside the namespace
// below.
Q_IMPORT_QML_PLUGIN(QuilmPlugin)

namespace {

// The number goes into the heading so that no two long messages have the same text and each needs
// its own conversion.
QString longMarkdown(int n) {
  QString text =
      QStringLiteral("## Plan %1\n\nSee [the guide](docs/guide.md) and `make`.\n\n").arg(n);
  for (int i = 1; i <= 30; ++i) {
    text += QStringLiteral("- step %1 of the **plan**, with a little more text to wrap\n").arg(i);
  }
  return text + QStringLiteral("\n```sh\nmake -j2\n```\n");
}

QVariantList conversation() {
  QVariantList messages;
  // Odd indexes are user messages and multiples of ten are long. The long ones are 0, 10, up to
  // 490, which makes 50, and all are even, so they fall on the agent's side and no user message is
  // rendered as markdown.
  for (int i = 0; i < 500; ++i) {
    const bool user = i % 2 == 1;
    const bool longOne = i % 10 == 0;
    messages.append(QVariantMap{
        {QStringLiteral("user"), user},
        {QStringLiteral("long"), longOne},
        {QStringLiteral("text"),
         longOne ? longMarkdown(i) : QStringLiteral("Message %1 with *some* text.").arg(i)}});
  }
  return messages;
}

using trevix::bench::settle;

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform while the application object is constructed, so the default has to be
  // set before it. A value already in the environment is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const trevix::bench::FinishPendingWorkAtExit finishing;
  auto engine = trevix::bench::quickEngine();

  QQmlComponent component(engine.get());
  // The list starts empty, so creating the root builds no delegates. An agent body is at most 680
  // wide: a root of 900 gives min(900, 680) = 680 and a root of 600 gives 600, so both resizes
  // change its wrapping width.
  component.setData(R"qml(
    import QtQuick
    import Quilm
    AppTheme {
      palette: Quilm.lightPalette
      property var messages: []
      Column {
        width: parent.width
        spacing: 12
        Repeater {
          model: messages
          Loader {
            required property var modelData
            width: parent.width
            sourceComponent: modelData.user ? user : agent
            Component { id: user; UserMessage { width: parent.width; content: modelData.text; renderMarkdown: modelData.long } }
            Component { id: agent; Item {
              width: parent.width
              implicitHeight: body.implicitHeight
              ExpandableMarkdown { id: body; width: Math.min(parent.width, 680); content: modelData.text } } }
          }
        }
      }
    })qml",
                    QUrl(QStringLiteral("qrc:/bench/Conversation.qml")));
  std::unique_ptr<QObject> object(component.create());
  auto* root = qobject_cast<QQuickItem*>(object.get());
  // The cast is null both when creation failed and when the root is not an item, so one check
  // covers both.
  if (!root) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  QQuickWindow window;
  window.resize(900, 800);
  root->setParentItem(window.contentItem());
  root->setSize(QSizeF(900, 800));
  window.show();
  // Showing the empty window is finished here, which keeps its cost out of the first layout's
  // time.
  settle();

  const QVariantList messages = conversation();
  QElapsedTimer timer;
  timer.start();
  // Assigning the model makes the Repeater create all delegates, so this figure covers creation as
  // well as layout.
  root->setProperty("messages", messages);
  settle();
  const qint64 first = timer.elapsed();

  timer.restart();
  // Only the root item is resized and the window stays at 900. The delegates follow through their
  // bindings to the parent's width.
  root->setWidth(600);
  settle();
  const qint64 narrower = timer.elapsed();

  timer.restart();
  root->setWidth(900);
  settle();
  const qint64 back = timer.elapsed();

  std::printf("conversation of %lld messages (50 long markdown)\n",
              static_cast<long long>(messages.size()));
  std::printf("  first layout at 900 px:      %lld ms\n", static_cast<long long>(first));
  std::printf("  width change to 600 px:      %lld ms\n", static_cast<long long>(narrower));
  std::printf("  back to 900 px (cached):     %lld ms\n", static_cast<long long>(back));
  // The items are released before the engine, because their bindings and context belong to it.
  object.reset();
  engine.reset();
  return 0;
}
