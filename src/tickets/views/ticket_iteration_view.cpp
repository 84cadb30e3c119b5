#include "tickets/views/ticket_iteration_view.h"

#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"
#include "tickets/history/ticket_history_view_rules.h"

#include <utility>

namespace trevix {
namespace {

QString resolved(const StringValue& value, const StringResolver& resolver) {
  return QString::fromStdString(value.resolve(resolver));
}

}  // namespace

TicketIterationView::TicketIterationView(Input input,
                                         std::shared_ptr<const StringResolver> resolver,
                                         QObject* parent)
    : QObject(parent), m_input(std::move(input)), m_resolver(std::move(resolver)) {}

TicketHistorySurface TicketIterationView::historySurface(
    std::shared_ptr<const StringResolver> resolver) {
  return {.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixTickets/TicketIterationCard.qml")),
          .makeSnapshot = [resolver](TicketHistorySnapshot snapshot, QObject* parent) -> QObject* {
            return new TicketIterationView({.item = std::move(snapshot.item),
                                            .iterationNumber = snapshot.iterationNumber,
                                            .collapsed = snapshot.collapsed,
                                            .transcript = std::move(snapshot.transcript),
                                            .sessionSummaries = std::move(snapshot.legacySessions),
                                            .openPreview = std::move(snapshot.openPreview)},
                                           resolver, parent);
          }};
}

QString TicketIterationView::iterationLabel() const {
  return resolved(
      localized(TicketIterationString::iterationLabel, {{"iteration", m_input.iterationNumber}}),
      *m_resolver);
}

QString TicketIterationView::toggleLabel() const {
  return resolved(localized(m_expanded ? TicketIterationString::hideIteration
                                       : TicketIterationString::showIteration,
                            {{"iteration", m_input.iterationNumber}}),
                  *m_resolver);
}

QString TicketIterationView::statusText() const {
  return resolved(TicketHistoryViewRules::statusText(m_input.item), *m_resolver);
}

QString TicketIterationView::summary() const {
  if (m_input.item.hasFailure()) return {};
  return QString::fromStdString(m_input.item.summary).trimmed();
}

QString TicketIterationView::failureText() const {
  const auto failure = TicketHistoryViewRules::failureText(m_input.item);
  return failure ? resolved(*failure, *m_resolver) : QString();
}

QStringList TicketIterationView::sessionLines() const {
  QStringList lines;
  for (const std::string& line : TicketHistoryViewRules::sessionLines(
           m_input.item, m_input.transcript, m_input.sessionSummaries)) {
    lines.append(QString::fromStdString(line));
  }
  return lines;
}

QVariantMap TicketIterationView::preview() const {
  const auto preview = TicketHistoryViewRules::preview(m_input.item);
  if (!preview) return {};
  return {{QStringLiteral("text"), resolved(preview->text, *m_resolver)},
          {QStringLiteral("pressable"), preview->pressable}};
}

QString TicketIterationView::deliveryText() const {
  return resolved(TicketHistoryViewRules::deliveryText(m_input.item), *m_resolver);
}

bool TicketIterationView::showsSummary() const {
  return TicketHistoryViewRules::showsPublicationSummary(m_input.item, m_input.transcript);
}

void TicketIterationView::toggle() {
  m_expanded = !m_expanded;
  Q_EMIT changed();
}

void TicketIterationView::openPreview() {
  const auto preview = TicketHistoryViewRules::preview(m_input.item);
  if (preview && preview->pressable && m_input.openPreview) m_input.openPreview(m_input.item);
}

}  // namespace trevix
