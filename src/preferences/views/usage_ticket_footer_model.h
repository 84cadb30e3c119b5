#pragma once

// The ticket card's usage footer for QML (`UsageTicketFooterModel`): from the card's usage
// (`footer`: agentBackend, summary map, isActive, activeStartedAtMs) its leading mark, usage text
// and working time; while the ticket works and has a start time it ticks every second on the
// engine's clock (only while `ticking`, which the view sets while it shows).
//
// Lifetime: made by its view; its timer goes with it. Runs on the engine's loop.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/QQmlParserStatus>

#include <cstdint>
#include <memory>
#include <optional>

namespace trevix {

class Clock;
class Timer;

class UsageTicketFooterModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QVariantMap footer READ footer WRITE setFooter NOTIFY footerChanged)
  Q_PROPERTY(bool ticking READ ticking WRITE setTicking NOTIFY footerChanged)
  // {leading ("mark", "spinner", "dash"), markBackend, starting, usage, time, accent}.
  Q_PROPERTY(QVariantMap content READ content NOTIFY contentChanged)
  Q_PROPERTY(bool timerRunning READ timerRunning NOTIFY contentChanged)

 public:
  explicit UsageTicketFooterModel(QObject* parent = nullptr);
  ~UsageTicketFooterModel() override;

  QVariantMap footer() const { return m_footer; }
  void setFooter(const QVariantMap& footer);
  bool ticking() const { return m_ticking; }
  void setTicking(bool ticking);
  QVariantMap content() const { return m_content; }
  bool timerRunning() const { return m_timer != nullptr; }

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void footerChanged();
  void contentChanged();

 private:
  void synchronizeTimer();
  void rebuild();

  Clock* m_clock = nullptr;
  QVariantMap m_footer;
  bool m_ticking = true;
  QVariantMap m_content;
  // Microseconds since the epoch of the latest tick; none before the first.
  std::optional<std::int64_t> m_lastTick;
  std::unique_ptr<Timer> m_timer;
};

}  // namespace trevix
