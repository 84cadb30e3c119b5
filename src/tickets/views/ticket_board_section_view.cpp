#include "tickets/views/ticket_board_section_view.h"

#include <utility>

namespace trevix {

TicketBoardSectionView::TicketBoardSectionView(QObject* parent)
    : QObject(parent),
      m_rows(new TicketCardListModel(this)),
      m_fixedRows(new TicketCardListModel(this)) {}

void TicketBoardSectionView::showPresented(QString name, QVariantMap header,
                                           std::vector<TicketCardListModel::Row> rows,
                                           std::vector<TicketCardListModel::Row> fixedRows) {
  // The rows first: a section that just became presented finds them when its view is made.
  m_rows->update(std::move(rows));
  m_fixedRows->update(std::move(fixedRows));
  set(true, std::move(name), QString(), std::move(header));
}

void TicketBoardSectionView::showUnpresented(QString name, QString boundaryKey) {
  set(false, std::move(name), std::move(boundaryKey), {});
  m_rows->update({});
  m_fixedRows->update({});
}

void TicketBoardSectionView::set(bool presented, QString name, QString boundaryKey,
                                 QVariantMap header) {
  if (presented == m_presented && name == m_name && boundaryKey == m_boundaryKey &&
      header == m_header) {
    return;
  }
  m_presented = presented;
  m_name = std::move(name);
  m_boundaryKey = std::move(boundaryKey);
  m_header = std::move(header);
  Q_EMIT changed();
}

}  // namespace trevix
