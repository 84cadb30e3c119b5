#pragma once

// One of the board's six sections for QML and its tests: whether it is presented, its name, and
// its header as a map, or the paging boundary of a section not presented. Its rows stand in the
// board's one flat list of rows (TicketBoardView::rows). The board keeps one per section for its
// life.
//
// Lifetime: owned by the board's view model. Runs on the GUI thread.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace trevix {

class TicketBoardSectionView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool presented READ presented NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  // The boundary of a section not presented.
  Q_PROPERTY(QString boundaryKey READ boundaryKey NOTIFY changed)
  // A presented section's header, bulk control, error line, reorder and boundary keys.
  Q_PROPERTY(QVariantMap header READ header NOTIFY changed)

 public:
  explicit TicketBoardSectionView(QObject* parent = nullptr);

  bool presented() const { return m_presented; }
  QString name() const { return m_name; }
  QString boundaryKey() const { return m_boundaryKey; }
  QVariantMap header() const { return m_header; }

  void showPresented(QString name, QVariantMap header);
  void showUnpresented(QString name, QString boundaryKey);

 Q_SIGNALS:
  void changed();

 private:
  void set(bool presented, QString name, QString boundaryKey, QVariantMap header);

  bool m_presented = false;
  QString m_name;
  QString m_boundaryKey;
  QVariantMap m_header;
};

}  // namespace trevix
