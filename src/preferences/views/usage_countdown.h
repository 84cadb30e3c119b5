#pragma once

// The countdown to a usage window's reset for QML (`UsageCountdown`): its text (a text value, or
// nothing without a readable reset time), made again every second on the engine's clock while
// `ticking` (the view sets it while it shows) and a reset time is given.
//
// Lifetime: made by its view; its timer goes with it. Runs on the engine's loop.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtQml/QQmlParserStatus>

#include <memory>

namespace trevix {

class Clock;
class Timer;

class UsageCountdown : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString resetIso8601 READ resetIso8601 WRITE setResetIso8601 NOTIFY resetChanged)
  Q_PROPERTY(bool ticking READ ticking WRITE setTicking NOTIFY tickingChanged)
  Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)
  Q_PROPERTY(bool present READ present NOTIFY valueChanged)
  Q_PROPERTY(bool timerRunning READ timerRunning NOTIFY valueChanged)

 public:
  explicit UsageCountdown(QObject* parent = nullptr);
  ~UsageCountdown() override;

  QString resetIso8601() const { return m_reset; }
  void setResetIso8601(const QString& reset);
  bool ticking() const { return m_ticking; }
  void setTicking(bool ticking);
  QVariant value() const { return m_value; }
  bool present() const { return m_value.isValid(); }
  bool timerRunning() const { return m_timer != nullptr; }
  // For views made without an engine (tests of the model alone).
  void setClock(Clock* clock);

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void resetChanged();
  void tickingChanged();
  void valueChanged();

 private:
  void synchronize();
  void refresh();

  Clock* m_clock = nullptr;
  QString m_reset;
  bool m_ticking = true;
  QVariant m_value;
  std::unique_ptr<Timer> m_timer;
};

}  // namespace trevix
