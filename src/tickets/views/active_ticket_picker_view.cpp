/*
 * Turns the candidates into label strings once, at construction, and answers through a single
 * future. A choice, a dismissal and the destructor all end in the same completer, where the first
 * to arrive decides and later ones change nothing.
 */
#include "tickets/views/active_ticket_picker_view.h"

#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <utility>

namespace trevix {

ActiveTicketPickerView::ActiveTicketPickerView(std::vector<ActiveTicketCandidate> candidates,
                                               TicketSelectionController::Label label,
                                               std::shared_ptr<const StringResolver> resolver,
                                               QObject* parent)
    : QObject(parent), m_candidates(std::move(candidates)), m_resolver(std::move(resolver)) {
  // Walks the member, since the parameter has been moved from by now. One label per candidate
  // keeps a label's index valid as the index that choose takes.
  for (const ActiveTicketCandidate& candidate : m_candidates) {
    m_labels.append(QString::fromStdString(label(candidate)));
  }
}

ActiveTicketPickerView::~ActiveTicketPickerView() { dismiss(); }

QString ActiveTicketPickerView::title() const {
  return QString::fromStdString(localized(AppString::chooseActiveTicket).resolve(*m_resolver));
}

QString ActiveTicketPickerView::cancelLabel() const {
  return QString::fromStdString(localized(AppString::cancel).resolve(*m_resolver));
}

void ActiveTicketPickerView::choose(int index) {
  // An index outside the list is ignored and leaves the answer open.
  if (index < 0 || static_cast<std::size_t>(index) >= m_candidates.size()) return;
  m_result.tryComplete(m_candidates[static_cast<std::size_t>(index)]);
}

void ActiveTicketPickerView::dismiss() { m_result.tryComplete(std::nullopt); }

}  // namespace trevix
