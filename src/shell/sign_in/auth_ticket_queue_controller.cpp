/*
 * Drives the ticket queue from a clock animation and publishes each frame as a list of maps for
 * QML. The constructor builds a still frame at value 0, and componentComplete() creates the
 * animation once the QML engine can be reached. From then on each change records the cycle and
 * rebuilds the list. Property setters may run before completion: running is then just stored, and
 * apply() acts on it later.
 */
#include "shell/sign_in/auth_ticket_queue_controller.h"

#include "quilm/engine/quilm_services.h"
#include "quilm/frame/clock_animation.h"
#include "quilm/scope/string_resolver_scope_item.h"

#include <QtQml/QQmlEngine>

#include <chrono>

namespace trevix {

namespace {

StringValue ticketStatusText(const AuthTicketSlot& slot) {
  // Checked before the status, because the queue leaves a finished top card marked as working.
  if (slot.completed) return localized(AuthTicketDetailString::completed);
  switch (slot.status) {
    case AuthTicketStatus::working:
      return localized(AuthTicketDetailString::working);
    case AuthTicketStatus::queued:
      return localized(AuthTicketQueuedString::label);
    case AuthTicketStatus::planned:
      break;
  }
  return localized(AuthTicketPlannedString::label);
}

}  // namespace

AuthTicketQueueController::AuthTicketQueueController(QObject* parent) : QObject(parent) {
  rebuild();
}

// Defined here, where ClockAnimation is a complete type, as the unique_ptr needs for deletion.
AuthTicketQueueController::~AuthTicketQueueController() = default;

void AuthTicketQueueController::componentComplete() {
  QQmlEngine* engine = qmlEngine(this);
  if (!engine) return;
  m_animation = std::make_unique<ClockAnimation>(QuilmServices::of(*engine).framePump());
  m_animation->setOnChanged([this] {
    // Must precede rebuild(): after a wrap the cards need their new slots, or the old top card
    // would reappear at its start.
    m_queue.recordCycle(m_animation->value());
    rebuild();
  });
  apply();
}

void AuthTicketQueueController::setRunning(bool running) {
  if (m_running == running) return;
  m_running = running;
  // Applied before the signal, so handlers of runningChanged already see the matching cards.
  apply();
  Q_EMIT runningChanged();
}

void AuthTicketQueueController::setCompletionTravel(double travel) {
  if (m_travel == travel) return;
  m_travel = travel;
  // rebuild() also emits framesChanged, which is the notify signal of completionTravel.
  rebuild();
}

double AuthTicketQueueController::value() const {
  return m_animation ? m_animation->value() : 0.0;
}

void AuthTicketQueueController::apply() {
  if (!m_animation) return;
  if (!m_running) {
    m_animation->setValue(0);
  } else if (!m_animation->isRepeating()) {
    m_animation->repeat(std::chrono::milliseconds(AuthTicketQueue::kCycleMs));
  }
  rebuild();
}

void AuthTicketQueueController::rebuild() {
  QVariantList cards;
  for (const AuthTicketSlot& slot : m_queue.frame(value(), m_travel)) {
    cards.append(QVariantMap{
        {QStringLiteral("card"), static_cast<qint64>(slot.card)},
        {QStringLiteral("x"), slot.x},
        {QStringLiteral("y"), slot.y},
        {QStringLiteral("opacity"), slot.opacity},
        {QStringLiteral("progress"), slot.progress},
        {QStringLiteral("completed"), slot.completed},
        {QStringLiteral("codex"), AuthTicketQueue::isCodex(slot.variant)},
        {QStringLiteral("title"),
         QVariant::fromValue(localized(AuthTicketTitles::shown(
             AuthTicketQueue::titlePosition(slot.variant))))},
        {QStringLiteral("status"), QVariant::fromValue(ticketStatusText(slot))},
    });
  }
  // The whole list is replaced before the signal, so readers get one consistent frame.
  m_cards = std::move(cards);
  Q_EMIT framesChanged();
}

}  // namespace trevix
