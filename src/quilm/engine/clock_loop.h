#pragma once

// QML's repeating progress on the engine's Clock (`ClockLoop`): `value` runs from 0 to 1 once per
// `period` milliseconds while `running`, wrapping at 1.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtQml/QQmlParserStatus>

#include <memory>

namespace trevix {

class ClockAnimation;

class ClockLoop : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(int period READ period WRITE setPeriod NOTIFY periodChanged)
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  Q_PROPERTY(double value READ value NOTIFY valueChanged)

 public:
  explicit ClockLoop(QObject* parent = nullptr);
  ~ClockLoop() override;

  int period() const { return m_periodMs; }
  void setPeriod(int milliseconds);
  bool running() const { return m_running; }
  void setRunning(bool running);
  double value() const;

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void periodChanged();
  void runningChanged();
  void valueChanged();

 private:
  void apply();

  std::unique_ptr<ClockAnimation> m_animation;
  int m_periodMs = 1000;
  bool m_running = true;
};

}  // namespace trevix
