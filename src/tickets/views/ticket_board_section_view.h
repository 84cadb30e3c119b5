#pragma once

// One of the board's six places for QML: a presented section (its header as a map, its rows and
// fixed rows as models updated in place), or the paging boundary of a section not presented. The
// board keeps one per section for its life, so a change re-makes nothing that stayed the same.
//
// Lifetime: owned by the board's view model. Runs on the GUI thread.

#include "tickets/views/ticket_card_list_model.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <vector>

namespace trevix {

class TicketBoardSectionView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool presented READ presented NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  // The boundary of a section not presented.
  Q_PROPERTY(QString boundaryKey READ boundaryKey NOTIFY changed)
  // A presented section's header, bulk control, error line, reorder and boundary keys.
  Q_PROPERTY(QVariantMap header READ header NOTIFY changed)
  Q_PROPERTY(QObject* rows READ rows CONSTANT)
  Q_PROPERTY(QObject* fixedRows READ fixedRows CONSTANT)

 public:
  explicit TicketBoardSectionView(QObject* parent = nullptr);

  bool presented() const { return m_presented; }
  QString name() const { return m_name; }
  QString boundaryKey() const { return m_boundaryKey; }
  QVariantMap header() const { return m_header; }
  QObject* rows() const { return m_rows; }
  QObject* fixedRows() const { return m_fixedRows; }
  TicketCardListModel& rowModel() const { return *m_rows; }

  void showPresented(QString name, QVariantMap header, std::vector<TicketCardListModel::Row> rows,
                     std::vector<TicketCardListModel::Row> fixedRows);
  void showUnpresented(QString name, QString boundaryKey);

 Q_SIGNALS:
  void changed();

 private:
  void set(bool presented, QString name, QString boundaryKey, QVariantMap header);

  bool m_presented = false;
  QString m_name;
  QString m_boundaryKey;
  QVariantMap m_header;
  TicketCardListModel* m_rows;
  TicketCardListModel* m_fixedRows;
};

}  // namespace trevix
