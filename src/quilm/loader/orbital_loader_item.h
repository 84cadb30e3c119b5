#pragma once

// The orbital loader (`OrbitalLoader` in QML): a glow, two track rings, two arcs orbiting on them
// and a core dot, painted in a square of `size`; `mode` says whether work runs
// (OrbitalLoader.Working), is complete (the arcs close into rings and stop) or stopped (the arcs
// fade away).

#include <QtQml/qqmlregistration.h>
#include <QtGui/QColor>
#include <QtQuick/QQuickPaintedItem>

#include <memory>

namespace trevix {

class AppThemeAttached;
class OrbitalLoaderMotion;
class QuilmServices;

class OrbitalLoaderItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(OrbitalLoader)
  Q_PROPERTY(double size READ size WRITE setSize NOTIFY sizeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(Mode mode READ mode WRITE setMode NOTIFY modeChanged)
  Q_PROPERTY(double progress READ progress NOTIFY motionChanged)
  Q_PROPERTY(double completion READ completion NOTIFY motionChanged)
  Q_PROPERTY(double presence READ presence NOTIFY motionChanged)
  Q_PROPERTY(bool orbiting READ orbiting NOTIFY motionChanged)

 public:
  enum Mode { Working = 0, Complete = 1, Stopped = 2 };
  Q_ENUM(Mode)

  explicit OrbitalLoaderItem(QQuickItem* parent = nullptr);
  ~OrbitalLoaderItem() override;

  double size() const { return m_size; }
  void setSize(double size);
  // An invalid colour: the palette's accent.
  QColor color() const { return m_color; }
  void setColor(const QColor& color);
  Mode mode() const { return m_mode; }
  void setMode(Mode mode);
  double progress() const;
  double completion() const;
  double presence() const;
  bool orbiting() const;

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void sizeChanged();
  void colorChanged();
  void modeChanged();
  void motionChanged();

 protected:
  void componentComplete() override;

 private:
  void synchronize();

  double m_size = 136;
  QColor m_color;
  Mode m_mode = Working;
  std::unique_ptr<OrbitalLoaderMotion> m_motion;
  AppThemeAttached* m_theme = nullptr;
  QuilmServices* m_services = nullptr;
};

}  // namespace trevix
