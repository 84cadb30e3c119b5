#pragma once

// The segmented control's thumb: a rounded box filled with a gradient from its top-left corner to
// its bottom-right one, with a thin border. Painted by hand because Qt Quick's rectangle only
// runs gradients along one axis.

#include <QtQml/qqmlregistration.h>
#include <QtGui/QColor>
#include <QtQuick/QQuickPaintedItem>

namespace trevix {

class GlassThumbItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(GlassThumb)
  Q_PROPERTY(QColor startColor READ startColor WRITE setStartColor NOTIFY lookChanged)
  Q_PROPERTY(QColor endColor READ endColor WRITE setEndColor NOTIFY lookChanged)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY lookChanged)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY lookChanged)

 public:
  explicit GlassThumbItem(QQuickItem* parent = nullptr);

  QColor startColor() const { return m_start; }
  void setStartColor(const QColor& color);
  QColor endColor() const { return m_end; }
  void setEndColor(const QColor& color);
  QColor borderColor() const { return m_border; }
  void setBorderColor(const QColor& color);
  double radius() const { return m_radius; }
  void setRadius(double radius);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void lookChanged();

 private:
  void changed();

  QColor m_start;
  QColor m_end;
  QColor m_border;
  double m_radius = 0;
};

}  // namespace trevix
