/*
 * Gives one ticket iteration its display texts and maps, resolved from the review item and the
 * data handed over with it. `historySurface` bundles the QML view's address with a factory for
 * these objects and a usage footer mapping. The factory creates a history provider only for items
 * that qualify, and the view then listens to it and disposes it at the end. The getters here store
 * no results: they work from the input and the expanded flag at each call, and a history change or
 * `toggle` announces them all through `changed`.
 */
#include "tickets/views/ticket_iteration_view.h"

#include "base/text.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"
#include "tickets/history/ticket_history_provider_impl.h"
#include "tickets/history/ticket_history_view_rules.h"
#include "tickets/views/ticket_board_view.h"

#include <QtCore/QPointer>

#include <utility>

namespace trevix {
namespace {

QString resolved(const StringValue& value, const StringResolver& resolver) {
  return QString::fromStdString(value.resolve(resolver));
}

}  // namespace

// `history` may be null; the view then has nothing to listen to and shows only what the input
// carries. The listener holds a `QPointer`, so a call arriving after the view is gone does
// nothing.
TicketIterationView::TicketIterationView(Input input,
                                         std::shared_ptr<const StringResolver> resolver,
                                         QObject* parent)
    : QObject(parent), m_input(std::move(input)), m_resolver(std::move(resolver)) {
  if (!m_input.history) return;
  const QPointer<TicketIterationView> self(this);
  m_historyListener = m_input.history->addListener([self] {
    if (self) Q_EMIT self->changed();
  });
}

// The listener goes first, so that disposing the provider cannot call back into a view being
// destroyed; the `QPointer` would not stop that, as it clears only in the `QObject` destructor.
// Since the view disposes the provider, it must not be given one that others still use.
TicketIterationView::~TicketIterationView() {
  if (!m_input.history) return;
  m_input.history->removeListener(m_historyListener);
  m_input.history->dispose();
}

TicketHistorySurface TicketIterationView::historySurface(
    std::shared_ptr<const StringResolver> resolver, std::shared_ptr<TicketHistorySource> source,
    QUrl usageFooterView) {
  // The factory captures its arguments by value, so it can be called long after this function
  // returned. Each view it makes belongs to the `parent` passed in that call.
  return {.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixTickets/TicketIterationCard.qml")),
          .makeSnapshot = [resolver, source, usageFooterView](TicketHistorySnapshot snapshot,
                                                              QObject* parent) -> QObject* {
            const RivuReviewItem& item = snapshot.item;
            std::shared_ptr<TicketHistoryProviderImpl> history;
            // A provider is made only when there is a source, the snapshot brought no legacy
            // sessions, the item has no change bullets, and its thread id is present and not
            // blank. An item with one change bullet, for instance, gets none, and its lines come
            // from the snapshot instead.
            if (source && snapshot.legacySessions.empty() && item.changeBullets.empty() &&
                !text::isBlank(item.providerThreadId.value_or(""))) {
              history = TicketHistoryProviderImpl::create(source, {item}, item.ticketId, {});
            }
            // `item` refers into the snapshot, which is emptied from here on, so the provider
            // above has to be created first.
            return new TicketIterationView({.item = std::move(snapshot.item),
                                            .iterationNumber = snapshot.iterationNumber,
                                            .collapsed = snapshot.collapsed,
                                            .transcript = std::move(snapshot.transcript),
                                            .sessionSummaries = std::move(snapshot.legacySessions),
                                            .openPreview = std::move(snapshot.openPreview),
                                            .history = std::move(history),
                                            .usageFooterView = usageFooterView},
                                           resolver, parent);
          },
          .usageFooterView = usageFooterView,
          .usageFooter =
              [](const TicketHistoryUsage& usage) {
                return TicketBoardView::usageFooterMap({.agentBackend = usage.agentBackend,
                                                        .summary = usage.summary,
                                                        .isActive = usage.isActive,
                                                        .activeStartedAt = usage.activeStartedAt});
              }};
}

QString TicketIterationView::iterationLabel() const {
  return resolved(
      localized(TicketIterationString::iterationLabel, {{"iteration", m_input.iterationNumber}}),
      *m_resolver);
}

// Names what the next toggle will do: an expanded iteration offers to hide, a collapsed one to
// show.
QString TicketIterationView::toggleLabel() const {
  return resolved(localized(m_expanded ? TicketIterationString::hideIteration
                                       : TicketIterationString::showIteration,
                            {{"iteration", m_input.iterationNumber}}),
                  *m_resolver);
}

QString TicketIterationView::statusText() const {
  return resolved(TicketHistoryViewRules::statusText(m_input.item), *m_resolver);
}

// A failed item yields an empty text even if it carries a summary; `failureText` speaks for it. A
// summary of whitespace alone also ends up empty.
QString TicketIterationView::summary() const {
  if (m_input.item.hasFailure()) return {};
  return QString::fromStdString(m_input.item.summary).trimmed();
}

QString TicketIterationView::failureText() const {
  const auto failure = TicketHistoryViewRules::failureText(m_input.item);
  return failure ? resolved(*failure, *m_resolver) : QString();
}

QStringList TicketIterationView::sessionLines() const {
  std::vector<std::string> recovered;
  if (m_input.history) {
    for (const Value& summary : m_input.history->sessionSummariesFor(m_input.item)) {
      // A string is taken as its bare text; any other value is shown in its dumped form.
      recovered.push_back(summary.is_string() ? summary.get<std::string>() : summary.dump());
    }
  }
  QStringList lines;
  // With a provider, its summaries are used even while that list is empty; the input's own
  // summaries count only when there is no provider.
  for (const std::string& line : TicketHistoryViewRules::sessionLines(
           m_input.item, m_input.transcript,
           m_input.history ? recovered : m_input.sessionSummaries)) {
    lines.append(QString::fromStdString(line));
  }
  return lines;
}

// An empty map means there is no preview.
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

// The map is empty when the item has neither backend nor summary; either one alone is enough for a
// footer. The active state and start time are not set here, so they keep the model's defaults.
QVariantMap TicketIterationView::usageFooter() const {
  const RivuReviewItem& item = m_input.item;
  if (!item.agentBackend && !item.usageSummary) return {};
  return TicketBoardView::usageFooterMap(
      {.agentBackend = item.agentBackend,
       .summary = item.usageSummary ? std::optional(*item.usageSummary) : std::nullopt});
}

// The one `changed` signal also refreshes `toggleLabel`, which depends on the flag.
void TicketIterationView::toggle() {
  m_expanded = !m_expanded;
  Q_EMIT changed();
}

// Works out the preview again at the moment of the press, so a call for an item with no preview,
// or one that is not pressable, does nothing. The same holds when no callback was supplied.
void TicketIterationView::openPreview() {
  const auto preview = TicketHistoryViewRules::preview(m_input.item);
  if (preview && preview->pressable && m_input.openPreview) m_input.openPreview(m_input.item);
}

}  // namespace trevix
