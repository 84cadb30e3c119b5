#pragma once

// The performance control's painted track for QML (`PerformanceTrack`): the rounded track, the lit
// segment from the thumb to the centre stop, the stop marks, the energy between them, the balanced
// energy around the centre and the knob's glow, for one frame of the two animations (`energy`
// and `drift`, 0 to 1). The control's box is centred in the item, which reaches 28 points past it
// on every side for the glows.

#include <QtQml/qqmlregistration.h>
#include <QtGui/QColor>
#include <QtQuick/QQuickPaintedItem>

#include <memory>

namespace trevix {

class EnergyCanvas;

class PerformanceTrackItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(PerformanceTrack)
  Q_PROPERTY(double position MEMBER m_position NOTIFY lookChanged)
  Q_PROPERTY(int centreIndex MEMBER m_centreIndex NOTIFY lookChanged)
  Q_PROPERTY(int count MEMBER m_count NOTIFY lookChanged)
  Q_PROPERTY(QColor trackColor MEMBER m_trackColor NOTIFY lookChanged)
  Q_PROPERTY(QColor outlineColor MEMBER m_outlineColor NOTIFY lookChanged)
  Q_PROPERTY(QColor markFill MEMBER m_markFill NOTIFY lookChanged)
  Q_PROPERTY(QColor markRing MEMBER m_markRing NOTIFY lookChanged)
  Q_PROPERTY(double energy MEMBER m_energy NOTIFY lookChanged)
  Q_PROPERTY(double drift MEMBER m_drift NOTIFY lookChanged)
  Q_PROPERTY(bool fast MEMBER m_fast NOTIFY lookChanged)
  Q_PROPERTY(bool light MEMBER m_light NOTIFY lookChanged)

 public:
  explicit PerformanceTrackItem(QQuickItem* parent = nullptr);
  ~PerformanceTrackItem() override;

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void lookChanged();

 private:
  double m_position = 0;
  int m_centreIndex = 2;
  int m_count = 5;
  QColor m_trackColor;
  QColor m_outlineColor;
  QColor m_markFill;
  QColor m_markRing;
  double m_energy = 0;
  double m_drift = 0;
  bool m_fast = false;
  bool m_light = true;
  // Kept from frame to frame: its buffers are only made again when the size or scale changes.
  std::unique_ptr<EnergyCanvas> m_canvas;
};

// The fast mode button's halo and sparks for QML (`FastModeEnergy`), at `value` (0 to 1) of its
// 2.4-second pulse.
class FastModeEnergyItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(FastModeEnergy)
  Q_PROPERTY(double value MEMBER m_value NOTIFY lookChanged)
  Q_PROPERTY(bool light MEMBER m_light NOTIFY lookChanged)

 public:
  explicit FastModeEnergyItem(QQuickItem* parent = nullptr);
  ~FastModeEnergyItem() override;

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void lookChanged();

 private:
  double m_value = 0;
  bool m_light = true;
  std::unique_ptr<EnergyCanvas> m_canvas;
};

}  // namespace trevix
