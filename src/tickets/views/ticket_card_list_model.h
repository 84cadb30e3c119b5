#pragma once

// The rows of the board for QML (section headers, cards and paging boundaries, one flat list, so
// that a list view makes the delegates near its viewport only), updated in place: each row is an
// entry object, keyed by its row key (the ticket's or job's, the header's, the boundary's), whose
// `card` map changes without its delegate being made again. An update diffs the new rows against
// the shown ones by key, so one card's change touches one row, a new card inserts one row, and a
// reorder moves rows. A row may give its card as a maker instead: the card is then made when it is
// first read, and a change to a card nobody read yet only replaces its maker, so a long section
// makes the cards that are shown and no others.
//
// Lifetime: owned by the board's view model; entries are children of the model and go with their
// row. Runs on the GUI thread.

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <vector>

namespace trevix {

// Makes a card's map when it is first read.
using TicketCardMaker = std::function<QVariantMap()>;

// One shown card.
class TicketCardEntry final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString key READ key CONSTANT)
  // "card", "header" or "boundary"; a key keeps its type.
  Q_PROPERTY(QString type READ type CONSTANT)
  // The name of the board section the row belongs to; a job's card changes section in place.
  Q_PROPERTY(QString section READ section NOTIFY sectionChanged)
  Q_PROPERTY(QVariantMap card READ card NOTIFY cardChanged)

 public:
  TicketCardEntry(QString key, QString type, QString section, QVariantMap card,
                  TicketCardMaker make, QObject* parent);

  QString key() const { return m_key; }
  QString type() const { return m_type; }
  QString section() const { return m_section; }
  void setSection(QString section);
  QVariantMap card() const;
  // True when the card differed and was replaced; a card not read yet takes a new maker quietly.
  bool setCard(QVariantMap card, TicketCardMaker make = {});

 Q_SIGNALS:
  void cardChanged();
  void sectionChanged();

 private:
  QString m_key;
  QString m_type;
  QString m_section;
  mutable QVariantMap m_card;
  // Set while the card was not read yet.
  mutable TicketCardMaker m_make;
};

class TicketCardListModel final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  // Changes when rows are inserted, removed or moved (not when a card changes), for bindings that
  // reach an entry by index.
  Q_PROPERTY(int structureRevision READ structureRevision NOTIFY structureChanged)

 public:
  enum Role { EntryRole = Qt::UserRole + 1, KeyRole, TypeRole };

  struct Row {
    QString key;
    QVariantMap card;
    QString type = QStringLiteral("card");
    QString section{};
    // When given, the card is made from it on its first read and `card` is not used.
    TicketCardMaker make{};
  };

  explicit TicketCardListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(m_entries.size()); }
  int structureRevision() const { return m_structureRevision; }
  Q_INVOKABLE QObject* entryAt(int row) const;

  // Shows `rows` in this order: rows whose key is gone are removed, new keys inserted, moved keys
  // moved, and a kept key's card replaced only when it differs.
  void update(std::vector<Row> rows);

 Q_SIGNALS:
  void countChanged();
  void structureChanged();

 private:
  void removeAt(int row);
  int indexOf(const QString& key, int from) const;

  std::vector<TicketCardEntry*> m_entries;
  int m_structureRevision = 0;
};

}  // namespace trevix
