#pragma once

// A list model whose rows are values told apart by a key: an update removes the rows whose key is
// gone, then fills each place in order with the row already there, one moved up from further
// down, or a new one, and signals a change only for kept rows whose values differ, so that a view
// keeps its delegates and its scroll position through it. Derived models give the roles.
//
// Lifetime: a QObject of its owner. Runs on the GUI thread.

#include <QtCore/QAbstractListModel>

#include <algorithm>
#include <cstddef>
#include <set>
#include <vector>

namespace trevix {

// `Row` has a `key` member (ordered) and equality.
template <typename Row>
class KeyedListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
  }
  const std::vector<Row>& rows() const { return m_rows; }

  // Says whether the number of rows changed.
  bool updateRows(std::vector<Row> rows) {
    const std::size_t before = m_rows.size();
    std::set<decltype(Row::key)> wanted;
    for (const Row& row : rows) wanted.insert(row.key);
    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
      if (wanted.contains(m_rows[static_cast<std::size_t>(i)].key)) continue;
      beginRemoveRows(QModelIndex(), i, i);
      m_rows.erase(m_rows.begin() + i);
      endRemoveRows();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int place = static_cast<int>(i);
      if (i >= m_rows.size() || m_rows[i].key != rows[i].key) {
        const auto later =
            std::find_if(m_rows.begin() + static_cast<std::ptrdiff_t>(std::min(i, m_rows.size())),
                         m_rows.end(), [&rows, i](const Row& row) { return row.key == rows[i].key; });
        if (later == m_rows.end()) {
          beginInsertRows(QModelIndex(), place, place);
          m_rows.insert(m_rows.begin() + place, std::move(rows[i]));
          endInsertRows();
          continue;
        }
        const int from = static_cast<int>(later - m_rows.begin());
        beginMoveRows(QModelIndex(), from, from, QModelIndex(), place);
        Row moved = std::move(*later);
        m_rows.erase(later);
        m_rows.insert(m_rows.begin() + place, std::move(moved));
        endMoveRows();
      }
      if (!(m_rows[i] == rows[i])) {
        m_rows[i] = std::move(rows[i]);
        Q_EMIT dataChanged(index(place), index(place));
      }
    }
    return m_rows.size() != before;
  }

 protected:
  const Row* rowAt(const QModelIndex& index) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(m_rows.size())) {
      return nullptr;
    }
    return &m_rows[static_cast<std::size_t>(index.row())];
  }

 private:
  std::vector<Row> m_rows;
};

}  // namespace trevix
