#pragma once

// The design editor on screen: the Sketches area of the scripted catalog with a sketch open in
// its editor page, 1000 × 800, and the ways to reach its canvas (canvas points to scene points
// through the viewport) and its engine.

#include "sketches_view_fixture.h"

#include "sketches/editor/design_editor_document.h"
#include "sketches/editor/design_editor_history.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/editor/design_editor_tools.h"
#include "sketches/editor/design_editor_viewport.h"
#include "sketches/views/design_editor_view.h"

#include <QtGui/QPointingDevice>

namespace trevix::test {

class DesignEditorViewTest : public SketchesViewTest {
 protected:
  // Opens `sketch` in the editor and shows the area.
  QQuickItem* openEditor(const RivuSketch& sketch, bool dark = false, bool exposed = false) {
    list({sketch});
    workspace->open(sketch);
    QQuickItem* root = showArea(dark, 1000, 800, exposed);
    settle();
    return root;
  }
  QQuickItem* pad() const { return item(QStringLiteral("trevix-code-design-viewport")); }
  DesignEditorView* view() const {
    QQuickItem* canvas = pad();
    return canvas ? qobject_cast<DesignEditorView*>(canvas->property("editor").value<QObject*>())
                  : nullptr;
  }
  DesignEditorState& engine() const { return *view()->engine(); }
  const DesignEditorModel& model() const { return engine().model(); }
  // The scene point of a canvas point.
  QPoint scene(double x, double y) const {
    const QPointF inViewport = model().viewport.matrix.toViewport({x, y});
    return pad()->mapToScene(inViewport).toPoint();
  }
  void mouseWith(const QPointingDevice* device, QEvent::Type type, QPoint at) {
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(at), QPointF(at), QPointF(window()->mapToGlobal(at)),
                      Qt::LeftButton, buttons, Qt::NoModifier, device);
    QCoreApplication::sendEvent(window(), &event);
  }
  void press(QPoint at) { mouse(QEvent::MouseButtonPress, at); }
  void moveTo(QPoint at) { mouse(QEvent::MouseMove, at); }
  void release(QPoint at) { mouse(QEvent::MouseButtonRelease, at); }
  void tapAt(double x, double y) {
    press(scene(x, y));
    release(scene(x, y));
    settle();
  }
  void dragOn(double x0, double y0, double x1, double y1) {
    const QPoint from = scene(x0, y0);
    const QPoint to = scene(x1, y1);
    press(from);
    for (int i = 1; i <= 8; ++i) moveTo(from + (to - from) * i / 8);
    release(to);
    settle();
  }
  // Types `text` as key presses to whatever has the keyboard.
  void type(const QString& text) {
    for (const QChar typed : text) {
      QKeyEvent down(QEvent::KeyPress, 0, Qt::NoModifier, QString(typed));
      QCoreApplication::sendEvent(window(), &down);
      QKeyEvent up(QEvent::KeyRelease, 0, Qt::NoModifier, QString(typed));
      QCoreApplication::sendEvent(window(), &up);
    }
    settle();
  }
  void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(window(), &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(window(), &up);
    settle();
  }
};

}  // namespace trevix::test
