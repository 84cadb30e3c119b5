#pragma once

// A test fixture for QML views: one engine with the design system's services on a ManualClock,
// components made from QML text, a window to show them in, and image artefacts written under the
// build tree for a person to look at (never compared). The toolkit's own animations (QML
// animations, behaviours, animators) run on the fixture's time too: they move only when the test
// advances, so a loaded machine cannot finish one before the test looks.

#include "base/clock.h"

#include <QtCore/QEvent>
#include <QtCore/QPoint>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <memory>

class QAnimationDriver;
class QObject;
class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace trevix {
class QuilmServices;
class StringResolver;
}

namespace trevix::test {

class QuickFixture : public ::testing::Test {
 protected:
  QuickFixture();
  // With the application's text resolver in place of the design system's default one.
  explicit QuickFixture(std::shared_ptr<const StringResolver> resolver);
  ~QuickFixture() override;

  // Creates the object that `qml` declares (imports of QtQuick and Quilm are added in front);
  // fails the test on errors. The fixture owns it.
  QObject* create(const QString& qml);
  // Creates an item and shows it in a window of the given size.
  QQuickItem* show(const QString& qml, int width = 400, int height = 300);
  // The same, once a real window system has mapped the window (bounded, for a broken server).
  QQuickItem* showExposed(const QString& qml, int width, int height);
  // Resizes the window and the item shown in it.
  void resize(QQuickItem* root, int width, int height);
  QQuickWindow* window() const { return m_window.get(); }

  // Moves the ManualClock and the toolkit's animations in frame steps, then lets the window
  // render.
  void advance(Duration by);
  // Left-button mouse events as the window system delivers them to the window, in scene
  // coordinates; a drag moves in ten steps of 10 ms and settles for 300 ms after the release.
  void mouse(QEvent::Type type, QPoint point);
  // Two clicks as one double click: press, release, press, double click, release.
  void doubleClick(QPoint point);
  void drag(QPoint from, QPoint to);
  // The shown window's item with this object name, or null; whether it is there and visible; a
  // press and release at its centre.
  QQuickItem* namedItem(const QString& name) const;
  bool showsNamed(const QString& name) const;
  void clickNamed(const QString& name);
  static void flushEvents();

  // Writes a grab of the window (or `window`) to the artefacts folder as `<name>.png`.
  QImage grab(const QString& name, QQuickWindow* window = nullptr);

  // The engine's warnings so far (binding loops, script errors), as it words them.
  QStringList qmlWarnings;

  ManualClock clock;
  std::unique_ptr<QQmlEngine> engine;
  QuilmServices* services = nullptr;

 private:
  std::unique_ptr<QAnimationDriver> m_animations;
  std::unique_ptr<QQuickWindow> m_window;
  std::vector<std::unique_ptr<QObject>> m_objects;
};

// Finds the descendant (object tree) with this object name, or null.
QObject* findNamed(QObject* root, const QString& name);

}  // namespace trevix::test
