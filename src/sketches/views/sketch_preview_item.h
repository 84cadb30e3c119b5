#pragma once

// A sketch drawn by SketchPainter into a square item (`SketchPreview` in QML): the gallery's card
// previews and the editor page's read-only drawing. It repaints only when the sketch object, the
// theme or a colour changed.
//
// Lifetime: a QML item. Runs on the GUI thread; paints on the render thread's request from the
// values it holds.

#include "models/rivu_sketch.h"

#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

#include <memory>

namespace trevix {

class SketchPreviewItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(SketchPreview)
  // A std::shared_ptr<const RivuSketch> from a gallery tile or the workspace scope.
  Q_PROPERTY(QVariant sketch READ sketch WRITE setSketch NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(QColor canvasColor MEMBER m_canvas WRITE setCanvasColor NOTIFY changed)
  Q_PROPERTY(QColor foregroundColor MEMBER m_foreground WRITE setForegroundColor NOTIFY changed)
  Q_PROPERTY(QColor secondaryColor MEMBER m_secondary WRITE setSecondaryColor NOTIFY changed)
  Q_PROPERTY(QColor accentColor MEMBER m_accent WRITE setAccentColor NOTIFY changed)
  Q_PROPERTY(double radius MEMBER m_radius WRITE setRadius NOTIFY changed)
  Q_PROPERTY(int paintCount READ paintCount NOTIFY painted)

 public:
  explicit SketchPreviewItem(QQuickItem* parent = nullptr);

  QVariant sketch() const;
  void setSketch(const QVariant& sketch);
  bool dark() const { return m_dark; }
  void setDark(bool dark);
  void setCanvasColor(const QColor& color) { setColor(m_canvas, color); }
  void setForegroundColor(const QColor& color) { setColor(m_foreground, color); }
  void setSecondaryColor(const QColor& color) { setColor(m_secondary, color); }
  void setAccentColor(const QColor& color) { setColor(m_accent, color); }
  void setRadius(double radius);
  // How often it painted (tests and benchmarks watch it).
  int paintCount() const { return m_paintCount; }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();
  void painted();

 private:
  void setColor(QColor& field, const QColor& color);

  std::shared_ptr<const RivuSketch> m_sketch;
  bool m_dark = false;
  QColor m_canvas;
  QColor m_foreground;
  QColor m_secondary;
  QColor m_accent;
  double m_radius = 0;
  int m_paintCount = 0;
};

}  // namespace trevix
