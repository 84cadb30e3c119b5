/*
 * Keeps a countdown text current, with a timer only while there is something to count. The setters
 * and componentComplete() all end in synchronize(), which recomputes the text and then starts or
 * drops the timer; a tick calls refresh() alone.
 */
#include "preferences/views/usage_countdown.h"

#include "agents/usage/usage_format.h"
#include "base/clock.h"
#include "preferences/usage/usage_ticket_footer_rules.h"
#include "preferences/views/usage_view_maps.h"
#include "quilm/engine/quilm_services.h"

#include <QtQml/QQmlEngine>

namespace trevix {

UsageCountdown::UsageCountdown(QObject* parent) : QObject(parent) {}

UsageCountdown::~UsageCountdown() = default;

void UsageCountdown::componentComplete() {
  // A clock set earlier through setClock() wins over the engine's.
  if (!m_clock) {
    if (QQmlEngine* engine = qmlEngine(this)) m_clock = &QuilmServices::of(*engine).clock();
  }
  synchronize();
}

void UsageCountdown::setClock(Clock* clock) {
  m_clock = clock;
  synchronize();
}

void UsageCountdown::setResetIso8601(const QString& reset) {
  if (reset == m_reset) return;
  m_reset = reset;
  Q_EMIT resetChanged();
  synchronize();
}

void UsageCountdown::setTicking(bool ticking) {
  if (ticking == m_ticking) return;
  m_ticking = ticking;
  Q_EMIT tickingChanged();
  synchronize();
}

void UsageCountdown::synchronize() {
  // Must come first: whether a timer is wanted depends on the fresh m_value.
  refresh();
  const bool wanted = m_clock && m_ticking && m_value.isValid();
  // A running timer that is still wanted is kept, so its rhythm isn't restarted.
  if (wanted == (m_timer != nullptr)) return;
  m_timer.reset();
  if (wanted) {
    m_timer = m_clock->periodic(UsageTicketFooterRules::kTick, [this] { refresh(); });
  }
  // timerRunning shares this signal and has just changed.
  Q_EMIT valueChanged();
}

void UsageCountdown::refresh() {
  std::optional<UsageText> text;
  if (m_clock && !m_reset.isEmpty()) {
    text = UsageFormat::resetCountdown(m_reset.toStdString(), m_clock->now());
  }
  const QVariant next = text ? UsageViewMaps::text(*text) : QVariant();
  // Text values have no equality: a tick always tells the view.
  m_value = next;
  Q_EMIT valueChanged();
}

}  // namespace trevix
