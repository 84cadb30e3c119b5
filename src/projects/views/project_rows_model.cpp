/*
 * Holds the project rows for QML and turns each new list into the smallest steps a view can
 * follow. update matches rows by projectId alone, so ids must be unique within a list. It removes,
 * then moves, inserts or refreshes place by place, wrapping each structural change in Qt's begin
 * and end calls.
 */
#include "project_rows_model.h"

#include <algorithm>
#include <set>

namespace trevix {

ProjectRowsModel::ProjectRowsModel(QObject* parent) : QAbstractListModel(parent) {}

int ProjectRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant ProjectRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const ProjectRow& row = m_rows[static_cast<std::size_t>(index.row())];
  switch (role) {
    case ProjectIdRole:
      return row.projectId;
    case NameRole:
      return row.name;
    case PathRole:
      return row.path;
    case PendingRole:
      return row.pending;
    case SelectedRole:
      return row.selected;
    case ActivityRole:
      return row.activity;
    case ConversationActivityRole:
      return row.conversationActivity;
    case ConversationActiveRole:
      // Derived by the row itself on each read, not a stored field.
      return row.conversationActive();
    case MarkColorRole:
      return row.markColor;
    case MarkGlyphRole:
      return row.markGlyph;
    case MarkImageRole:
      return row.markImage;
    case ActivityMarkRole:
      return row.activityMark;
    case ActivityMarkKeyRole:
      return row.activityMarkKey;
    case IndicatorKeyRole:
      return row.indicatorKey;
    default:
      return {};
  }
}

QHash<int, QByteArray> ProjectRowsModel::roleNames() const {
  return {{ProjectIdRole, "projectId"},
          {NameRole, "name"},
          {PathRole, "path"},
          {PendingRole, "pending"},
          {SelectedRole, "selected"},
          {ActivityRole, "activity"},
          {ConversationActivityRole, "conversationActivity"},
          {ConversationActiveRole, "conversationActive"},
          {MarkColorRole, "markColor"},
          {MarkGlyphRole, "markGlyph"},
          {MarkImageRole, "markImage"},
          {ActivityMarkRole, "activityMark"},
          {ActivityMarkKeyRole, "activityMarkKey"},
          {IndicatorKeyRole, "indicatorKey"}};
}

// For example, A, B, C updated to C, A, D first drops B, then moves C from 1 to 0, keeps A at 1
// and inserts D at 2.
void ProjectRowsModel::update(std::vector<ProjectRow> rows) {
  const int before = count();
  // Rows whose project is gone, from the end.
  std::set<QString> wanted;
  for (const ProjectRow& row : rows) wanted.insert(row.projectId);
  // Going backwards means an erase shifts only rows that were already checked.
  for (int i = count() - 1; i >= 0; --i) {
    if (wanted.contains(m_rows[static_cast<std::size_t>(i)].projectId)) continue;
    beginRemoveRows(QModelIndex(), i, i);
    m_rows.erase(m_rows.begin() + i);
    endRemoveRows();
  }
  // Then each place in order: the row already there, one moved up from further down, or a new
  // one; a kept row changes only when its values differ. A view keeps its delegates and its
  // scroll position through all of it.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int place = static_cast<int>(i);
    // Places before i already match the new list; the size test covers a list that has run out of
    // old rows.
    if (i < m_rows.size() && m_rows[i].projectId == rows[i].projectId) {
      if (!(m_rows[i] == rows[i])) {
        m_rows[i] = std::move(rows[i]);
        // No roles are named, so views read all of them again.
        Q_EMIT dataChanged(index(place), index(place));
      }
      continue;
    }
    // The search can start at i because earlier places are settled.
    const auto later = std::find_if(m_rows.begin() + static_cast<std::ptrdiff_t>(i), m_rows.end(),
                                    [&rows, i](const ProjectRow& row) {
                                      return row.projectId == rows[i].projectId;
                                    });
    if (later != m_rows.end()) {
      const int from = static_cast<int>(later - m_rows.begin());
      // The row at this place did not match, so from is greater than place. Moving upwards, the
      // destination Qt expects is simply the final place.
      beginMoveRows(QModelIndex(), from, from, QModelIndex(), place);
      // Taken out first, because the erase invalidates the iterator.
      ProjectRow moved = std::move(*later);
      m_rows.erase(later);
      m_rows.insert(m_rows.begin() + place, std::move(moved));
      endMoveRows();
      if (!(m_rows[i] == rows[i])) {
        m_rows[i] = std::move(rows[i]);
        Q_EMIT dataChanged(index(place), index(place));
      }
      continue;
    }
    beginInsertRows(QModelIndex(), place, place);
    // The new row can be moved from, as later steps look only at later rows.
    m_rows.insert(m_rows.begin() + place, std::move(rows[i]));
    endInsertRows();
  }
  // Sent once, after all steps; replacing one project with another leaves the count equal and
  // sends nothing.
  if (count() != before) Q_EMIT countChanged();
}

}  // namespace trevix
