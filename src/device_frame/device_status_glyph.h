#pragma once

// The status bar's glyphs drawn inside a phone frame (`DeviceStatusGlyph { kind: ...; color: ...}`),
// each in its own box, repainted only when its colour changes.

#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

class QPainter;

namespace trevix {

class DeviceStatusGlyph : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(Kind kind READ kind WRITE setKind NOTIFY kindChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  enum class Kind { Cellular, Wifi, Battery };
  Q_ENUM(Kind)

  explicit DeviceStatusGlyph(QQuickItem* parent = nullptr);

  Kind kind() const { return m_kind; }
  void setKind(Kind kind);
  QColor color() const { return m_color; }
  void setColor(const QColor& color);
  // How often the glyph has been asked to repaint (a colour change, a new kind).
  int repaints() const { return m_repaints; }

  void paint(QPainter* painter) override;
  // Draws a glyph of `kind` in a box of `size`.
  static void paintGlyph(QPainter& painter, Kind kind, QSizeF size, const QColor& color);

 Q_SIGNALS:
  void kindChanged();
  void colorChanged();

 private:
  void repaint();

  Kind m_kind = Kind::Cellular;
  QColor m_color = Qt::black;
  int m_repaints = 0;
};

}  // namespace trevix
