/*
 * Turns a full list of wanted rows into removals, moves and insertions on the entries already
 * held. `update` first drops entries whose key is no longer wanted, then walks the new rows from
 * the top, settling one position per step. A kept entry stays the same object and takes new
 * contents through `setSection` and `setCard`, which signal on the entry itself, so the model
 * emits no `dataChanged`. A card given as a maker stays unmade until `card` is called.
 */
#include "tickets/views/ticket_card_list_model.h"

#include <QtCore/QHash>

#include <algorithm>

#include <utility>

namespace trevix {

TicketCardEntry::TicketCardEntry(QString key, QString type, QString section, QVariantMap card,
                                 TicketCardMaker make, QObject* parent)
    : QObject(parent),
      m_key(std::move(key)),
      m_type(std::move(type)),
      m_section(std::move(section)),
      m_card(std::move(card)),
      m_make(std::move(make)) {}

void TicketCardEntry::setSection(QString section) {
  if (section == m_section) return;
  m_section = std::move(section);
  Q_EMIT sectionChanged();
}

// The maker is taken out of the member before it runs, so it runs once and later reads return the
// stored map. This happens inside a const getter, hence the mutable members.
QVariantMap TicketCardEntry::card() const {
  if (m_make) m_card = std::exchange(m_make, nullptr)();
  return m_card;
}

bool TicketCardEntry::setCard(QVariantMap card, TicketCardMaker make) {
  if (make && m_make) {
    // Nothing shows this card yet: it is made when it is first read.
    m_make = std::move(make);
    return false;
  }
  // This card was already read, or one side is a plain map. A new maker therefore runs at once,
  // since only a finished map can be compared with the shown one.
  if (make) card = make();
  m_make = nullptr;
  if (card == m_card) return false;
  m_card = std::move(card);
  Q_EMIT cardChanged();
  return true;
}

TicketCardListModel::TicketCardListModel(QObject* parent) : QAbstractListModel(parent) {}

int TicketCardListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is one of the rows, and rows have no children.
  return parent.isValid() ? 0 : count();
}

QVariant TicketCardListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  TicketCardEntry* entry = m_entries[static_cast<std::size_t>(index.row())];
  if (role == EntryRole) return QVariant::fromValue<QObject*>(entry);
  if (role == KeyRole) return entry->key();
  if (role == TypeRole) return entry->type();
  return {};
}

QHash<int, QByteArray> TicketCardListModel::roleNames() const {
  return {{EntryRole, "entry"}, {KeyRole, "key"}, {TypeRole, "type"}};
}

QObject* TicketCardListModel::entryAt(int row) const {
  return row >= 0 && row < count() ? m_entries[static_cast<std::size_t>(row)] : nullptr;
}

int TicketCardListModel::indexOf(const QString& key, int from) const {
  for (int i = from; i < count(); ++i) {
    if (m_entries[static_cast<std::size_t>(i)]->key() == key) return i;
  }
  return -1;
}

void TicketCardListModel::removeAt(int row) {
  // The entry is deleted only after `endRemoveRows`, so whatever reacts to the removal can still
  // reach the object. `row` must be in range; it is not checked here.
  beginRemoveRows(QModelIndex(), row, row);
  TicketCardEntry* entry = m_entries[static_cast<std::size_t>(row)];
  m_entries.erase(m_entries.begin() + row);
  endRemoveRows();
  delete entry;
}

void TicketCardListModel::update(std::vector<Row> rows) {
  const int before = count();
  bool restructured = false;
  if (m_entries.empty() && !rows.empty()) {
    // A first fill is one reset rather than one insertion per row.
    beginResetModel();
    for (Row& row : rows) {
      m_entries.push_back(new TicketCardEntry(std::move(row.key), std::move(row.type),
                                              std::move(row.section), std::move(row.card),
                                              std::move(row.make), this));
    }
    endResetModel();
    restructured = true;
  } else {
    // Each key's place in the new order (the first, for a repeated key).
    QHash<QString, int> wanted;
    wanted.reserve(static_cast<qsizetype>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      wanted.insert(rows[static_cast<std::size_t>(i)].key, i);
    }
    // Runs from the end, so a removal shifts only rows already visited.
    for (int i = count() - 1; i >= 0; --i) {
      if (!wanted.contains(m_entries[static_cast<std::size_t>(i)]->key())) {
        removeAt(i);
        restructured = true;
      }
    }
    // On reaching i, entries 0 to i-1 already carry the keys of rows 0 to i-1. Each branch below
    // puts the right entry at i and so keeps this true.
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      Row& row = rows[static_cast<std::size_t>(i)];
      // Already in place: only section and card are refreshed. The new row's type is ignored, as
      // an entry's type is fixed when it is made.
      if (i < count() && m_entries[static_cast<std::size_t>(i)]->key() == row.key) {
        TicketCardEntry* kept = m_entries[static_cast<std::size_t>(i)];
        kept->setSection(std::move(row.section));
        kept->setCard(std::move(row.card), std::move(row.make));
        continue;
      }
      restructured = true;
      if (i + 1 < count() && m_entries[static_cast<std::size_t>(i) + 1]->key() == row.key) {
        // The entry here moved down and the rest moved up by one: one move of it, rather than one
        // of each entry it passed (a list view pays for each move across all its rows).
        const int to =
            std::min(wanted.value(m_entries[static_cast<std::size_t>(i)]->key()), count() - 1);
        // Example: shown A B C D, wanted B C A D. At i = 0 the next entry is B and A belongs at 2,
        // so A moves there once and B and C then match in place. The clamp covers rows not
        // inserted yet: from A B to B X Y A, A belongs at 3 but can only go to 1 for now.
        if (to > i) {
          // Qt counts the destination in rows as they are before the move, so moving down to `to`
          // is announced as `to + 1`.
          beginMoveRows(QModelIndex(), i, i, QModelIndex(), to + 1);
          std::rotate(m_entries.begin() + i, m_entries.begin() + i + 1, m_entries.begin() + to + 1);
          endMoveRows();
          TicketCardEntry* kept = m_entries[static_cast<std::size_t>(i)];
          kept->setSection(std::move(row.section));
          kept->setCard(std::move(row.card), std::move(row.make));
          continue;
        }
      }
      // Searching from i + 1 is enough: earlier positions are settled and the entry at i has
      // another key.
      const int at = indexOf(row.key, i + 1);
      if (at < 0) {
        beginInsertRows(QModelIndex(), i, i);
        m_entries.insert(
            m_entries.begin() + i,
            new TicketCardEntry(std::move(row.key), std::move(row.type), std::move(row.section),
                                std::move(row.card), std::move(row.make), this));
        endInsertRows();
        continue;
      }
      // The entry moves up, so the destination is plain i. The same pointer is put back, which
      // keeps the object that delegates are bound to.
      beginMoveRows(QModelIndex(), at, at, QModelIndex(), i);
      TicketCardEntry* moved = m_entries[static_cast<std::size_t>(at)];
      m_entries.erase(m_entries.begin() + at);
      m_entries.insert(m_entries.begin() + i, moved);
      endMoveRows();
      moved->setSection(std::move(row.section));
      moved->setCard(std::move(row.card), std::move(row.make));
    }
    // Left over only when the shown rows repeated a key.
    while (count() > static_cast<int>(rows.size())) {
      removeAt(count() - 1);
      restructured = true;
    }
  }
  // Signalled once, after all row changes. Swapping one key for another raises the revision but
  // leaves the count alone, so `countChanged` stays silent.
  if (restructured) {
    ++m_structureRevision;
    Q_EMIT structureChanged();
  }
  if (count() != before) Q_EMIT countChanged();
}

}  // namespace trevix
