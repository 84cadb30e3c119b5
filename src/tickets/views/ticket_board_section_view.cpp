/*
 * Holds what one section shows and sends both ways of showing it through set, which replaces the
 * four fields together and signals once, or stays silent when none of them differs.
 */
#include "tickets/views/ticket_board_section_view.h"

#include <utility>

namespace trevix {

TicketBoardSectionView::TicketBoardSectionView(QObject* parent) : QObject(parent) {}

void TicketBoardSectionView::showPresented(QString name, QVariantMap header) {
  set(true, std::move(name), QString(), std::move(header));
}

void TicketBoardSectionView::showUnpresented(QString name, QString boundaryKey) {
  set(false, std::move(name), std::move(boundaryKey), {});
}

void TicketBoardSectionView::set(bool presented, QString name, QString boundaryKey,
                                 QVariantMap header) {
  if (presented == m_presented && name == m_name && boundaryKey == m_boundaryKey &&
      header == m_header) {
    return;
  }
  // Stored in full before the signal: the four properties share it, and a binding may read them
  // while it is emitted.
  m_presented = presented;
  m_name = std::move(name);
  m_boundaryKey = std::move(boundaryKey);
  m_header = std::move(header);
  Q_EMIT changed();
}

}  // namespace trevix
