#pragma once

// The usage button's capacity meter for QML (`UsageMeterRing`): a ring of round-capped stroke
// filled to `fraction` (0 to 1) in `color`, over its track in `trackColor`, around a filled inner
// circle in `innerColor`.

#include <QtQml/qqmlregistration.h>
#include <QtGui/QColor>
#include <QtQuick/QQuickPaintedItem>

namespace trevix {

class UsageMeterRing : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double fraction READ fraction WRITE setFraction NOTIFY lookChanged)
  Q_PROPERTY(double stroke READ stroke WRITE setStroke NOTIFY lookChanged)
  Q_PROPERTY(double innerDiameter READ innerDiameter WRITE setInnerDiameter NOTIFY lookChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY lookChanged)
  Q_PROPERTY(QColor trackColor READ trackColor WRITE setTrackColor NOTIFY lookChanged)
  Q_PROPERTY(QColor innerColor READ innerColor WRITE setInnerColor NOTIFY lookChanged)

 public:
  explicit UsageMeterRing(QQuickItem* parent = nullptr);

  double fraction() const { return m_fraction; }
  void setFraction(double fraction);
  double stroke() const { return m_stroke; }
  void setStroke(double stroke);
  double innerDiameter() const { return m_inner; }
  void setInnerDiameter(double diameter);
  QColor color() const { return m_color; }
  void setColor(const QColor& color);
  QColor trackColor() const { return m_track; }
  void setTrackColor(const QColor& color);
  QColor innerColor() const { return m_innerColor; }
  void setInnerColor(const QColor& color);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void lookChanged();

 private:
  void changed();

  double m_fraction = 0;
  double m_stroke = 5;
  double m_inner = 26;
  QColor m_color;
  QColor m_track;
  QColor m_innerColor;
};

}  // namespace trevix
