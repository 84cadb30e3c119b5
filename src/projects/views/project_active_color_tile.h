#pragma once

// The appearance editor's centre colour tile: the base colour, with the next colour sweeping in
// from the right edge (the left one when turning backward) as the carousel turns. The shape is
// ProjectColorCarousel::sweep; this only paints it.

#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

namespace trevix {

class ProjectActiveColorTile : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(ProjectActiveColorTile)
  Q_PROPERTY(QColor baseColor READ baseColor WRITE setBaseColor NOTIFY changed)
  Q_PROPERTY(QColor nextColor READ nextColor WRITE setNextColor NOTIFY changed)
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY changed)
  Q_PROPERTY(bool forward READ forward WRITE setForward NOTIFY changed)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY changed)

 public:
  explicit ProjectActiveColorTile(QQuickItem* parent = nullptr);

  void paint(QPainter* painter) override;

  QColor baseColor() const { return m_baseColor; }
  QColor nextColor() const { return m_nextColor; }
  double progress() const { return m_progress; }
  bool forward() const { return m_forward; }
  double radius() const { return m_radius; }
  void setBaseColor(const QColor& color);
  void setNextColor(const QColor& color);
  void setProgress(double progress);
  void setForward(bool forward);
  void setRadius(double radius);

 Q_SIGNALS:
  void changed();

 private:
  void changedValue();

  QColor m_baseColor;
  QColor m_nextColor;
  double m_progress = 0;
  bool m_forward = true;
  double m_radius = 0;
};

}  // namespace trevix
