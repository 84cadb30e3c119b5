#include "project_rows_model.h"

#include <algorithm>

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
      return row.conversationActive();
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
          {ConversationActiveRole, "conversationActive"}};
}

void ProjectRowsModel::update(std::vector<ProjectRow> rows) {
  const bool sameOrder =
      rows.size() == m_rows.size() && std::equal(rows.begin(), rows.end(), m_rows.begin(),
                                                 [](const ProjectRow& a, const ProjectRow& b) {
                                                   return a.projectId == b.projectId;
                                                 });
  if (!sameOrder) {
    const int before = count();
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    if (count() != before) Q_EMIT countChanged();
    return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == m_rows[i]) continue;
    m_rows[i] = std::move(rows[i]);
    const QModelIndex changed = index(static_cast<int>(i));
    Q_EMIT dataChanged(changed, changed);
  }
}

}  // namespace trevix
