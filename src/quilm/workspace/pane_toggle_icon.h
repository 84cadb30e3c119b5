#pragma once

// The small drawn glyph of a window with a side pane: a rounded frame with a divider near the
// pane's side, the pane's part tinted while the pane is not docked. `PaneTogglePainter` paints it
// into any QPainter; `PaneToggleIcon` shows it in QML.

#include <QtQml/qqmlregistration.h>
#include <QtGui/QColor>
#include <QtQuick/QQuickPaintedItem>

class QPainter;

namespace trevix {

enum class PaneSide { left, right };

struct PaneTogglePainter {
  PaneSide side = PaneSide::left;
  bool open = false;
  QColor color;

  void paint(QPainter& painter, QSizeF size) const;
};

class PaneToggleIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // 0 left, 1 right.
  Q_PROPERTY(int side READ side WRITE setSide NOTIFY changed)
  Q_PROPERTY(bool open READ open WRITE setOpen NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

 public:
  explicit PaneToggleIcon(QQuickItem* parent = nullptr);

  int side() const { return static_cast<int>(m_painter.side); }
  void setSide(int side);
  bool open() const { return m_painter.open; }
  void setOpen(bool open);
  QColor color() const { return m_painter.color; }
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  PaneTogglePainter m_painter;
};

}  // namespace trevix
