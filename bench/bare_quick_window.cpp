// The anchor of the program's start: a bare Qt Quick window of the program's size with one line
// of text. It says "trevix-rivu: showing bare" once its first frame is out, as the program says
// which screen it shows, so that the first-frame benchmark times both alike.

#include <QtCore/QByteArray>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
  engine.loadData(QByteArrayLiteral("import QtQuick\n"
                                    "Window { visible: true; width: 1200; height: 800\n"
                                    "  Text { anchors.centerIn: parent; text: \"Sign in\" } }"));
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  if (!window) return 1;
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &app,
      [] {
        std::fputs("trevix-rivu: showing bare\n", stderr);
        std::fflush(stderr);
      },
      Qt::SingleShotConnection);
  return app.exec();
}
