/*
 * Turns the card's footer map into display content and keeps a periodic timer only while there is
 * a clock, ticking is on, the ticket is active and it has a start time. The setters and
 * componentComplete() go through synchronizeTimer(), which ends in rebuild(); a tick calls
 * rebuild() directly. The map is parsed anew at each step, so m_footer stays the one source of the
 * inputs.
 */
#include "preferences/views/usage_ticket_footer_model.h"

#include "base/clock.h"
#include "base/value.h"
#include "models/rivu_usage_summary.h"
#include "preferences/usage/usage_ticket_footer_rules.h"
#include "preferences/views/usage_view_maps.h"
#include "quilm/engine/quilm_services.h"

#include <QtCore/QJsonDocument>
#include <QtQml/QQmlEngine>

namespace trevix {

namespace {

struct FooterInputs {
  std::optional<std::string> backend;
  std::optional<RivuUsageSummary> summary;
  bool active = false;
  std::optional<Instant> startedAt;
};

// Reads the loosely typed map into optionals, so a missing backend, summary or start time stays
// distinct from an empty or zero one. The summary passes through compact JSON because its parser
// takes the program's own JSON value.
FooterInputs footerInputsOf(const QVariantMap& footer) {
  FooterInputs inputs;
  const QString backend = footer.value(QStringLiteral("agentBackend")).toString();
  if (!backend.isEmpty()) inputs.backend = backend.toStdString();
  const QVariant summary = footer.value(QStringLiteral("summary"));
  if (summary.canConvert<QVariantMap>() && !summary.toMap().isEmpty()) {
    const QByteArray json = QJsonDocument::fromVariant(summary).toJson(QJsonDocument::Compact);
    try {
      inputs.summary = RivuUsageSummary::fromMap(parseJson(json.toStdString()));
    } catch (...) {
      // A summary the card cannot read shows as none.
    }
  }
  inputs.active = footer.value(QStringLiteral("isActive")).toBool();
  const QVariant started = footer.value(QStringLiteral("activeStartedAtMs"));
  // A missing key gives an invalid variant and a null from QML a null one; unchecked, toLongLong()
  // would make both 0, a start in 1970.
  if (started.isValid() && !started.isNull()) {
    inputs.startedAt = Instant::fromMillisecondsSinceEpoch(started.toLongLong());
  }
  return inputs;
}

}  // namespace

UsageTicketFooterModel::UsageTicketFooterModel(QObject* parent) : QObject(parent) {}

UsageTicketFooterModel::~UsageTicketFooterModel() = default;

void UsageTicketFooterModel::componentComplete() {
  // Until this runs m_clock is null, so properties set during creation rebuild the content but
  // start no timer.
  if (QQmlEngine* engine = qmlEngine(this)) m_clock = &QuilmServices::of(*engine).clock();
  synchronizeTimer();
}

void UsageTicketFooterModel::setFooter(const QVariantMap& footer) {
  if (footer == m_footer) return;
  const FooterInputs before = footerInputsOf(m_footer);
  m_footer = footer;
  const FooterInputs after = footerInputsOf(m_footer);
  // A new working stretch starts its clock from now.
  if (before.active != after.active || before.startedAt != after.startedAt) m_lastTick.reset();
  Q_EMIT footerChanged();
  synchronizeTimer();
}

void UsageTicketFooterModel::setTicking(bool ticking) {
  if (ticking == m_ticking) return;
  m_ticking = ticking;
  Q_EMIT footerChanged();
  synchronizeTimer();
}

void UsageTicketFooterModel::synchronizeTimer() {
  const FooterInputs inputs = footerInputsOf(m_footer);
  const bool wanted = m_clock && m_ticking && inputs.active && inputs.startedAt;
  // Acts only when the need for a timer changes, so a new summary does not restart the running
  // second.
  if (wanted != (m_timer != nullptr)) {
    m_timer.reset();
    if (wanted) {
      m_timer = m_clock->periodic(UsageTicketFooterRules::kTick, [this] {
        m_lastTick = m_clock->now().microsecondsSinceEpoch();
        rebuild();
      });
    }
  }
  rebuild();
}

void UsageTicketFooterModel::rebuild() {
  const FooterInputs inputs = footerInputsOf(m_footer);
  const Instant tick = m_lastTick ? Instant::fromMicrosecondsSinceEpoch(*m_lastTick)
                                  : (m_clock ? m_clock->now() : Instant());
  m_content = UsageViewMaps::footer(UsageTicketFooterRules::build(
      inputs.backend, inputs.summary, inputs.active, inputs.startedAt, tick));
  Q_EMIT contentChanged();
}

}  // namespace trevix
