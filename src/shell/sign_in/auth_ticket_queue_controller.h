#pragma once

// The ticket queue's animation for QML (`AuthTicketQueueController`): one 3400 ms cycle on the
// engine's frame pump, repeating while `running` (stopped at 0, a still picture, when not), and
// the seven card slots of the current frame.
//
// Lifetime: made by the view; its animation listens to the engine's frame pump until it is
// destroyed. Runs on the engine's loop.

#include "shell/sign_in/auth_ticket_queue.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtQml/QQmlParserStatus>

#include <memory>

namespace trevix {

class ClockAnimation;

class AuthTicketQueueController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  Q_PROPERTY(double completionTravel READ completionTravel WRITE setCompletionTravel NOTIFY
                 framesChanged)
  Q_PROPERTY(double value READ value NOTIFY framesChanged)
  // [{card, x, y, opacity, progress, completed, codex, title, status}], bottom card first; title
  // and status are text values.
  Q_PROPERTY(QVariantList cards READ cards NOTIFY framesChanged)

 public:
  explicit AuthTicketQueueController(QObject* parent = nullptr);
  ~AuthTicketQueueController() override;

  bool running() const { return m_running; }
  void setRunning(bool running);
  double completionTravel() const { return m_travel; }
  void setCompletionTravel(double travel);
  double value() const;
  QVariantList cards() const { return m_cards; }

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void runningChanged();
  void framesChanged();

 private:
  void apply();
  void rebuild();

  AuthTicketQueue m_queue;
  std::unique_ptr<ClockAnimation> m_animation;
  bool m_running = true;
  double m_travel = 380;
  QVariantList m_cards;
};

}  // namespace trevix
