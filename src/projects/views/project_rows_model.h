#pragma once

// The project list's rows for QML, one per project in list order. An update removes, moves and
// inserts rows by project and changes only the rows whose values differ, so that the view keeps
// its delegates and scroll position.
//
// Lifetime: owned by its projects scope. Runs on the GUI thread.

#include <QtCore/QAbstractListModel>
#include <QtCore/QString>
#include <QtGui/QColor>

#include <vector>

namespace trevix {

struct ProjectRow {
  QString projectId;
  QString name;
  // The path line; empty when the row shows none.
  QString path;
  bool pending = false;
  bool selected = false;
  // The row's activity state by name ("idle", "working", ...); empty when it has none.
  QString activity;
  // The Main Chat's activity by name ("idle", "thinking", "typing").
  QString conversationActivity;
  // The project's mark: its colour, its icon's glyph and its custom image's address (or empty).
  QColor markColor;
  int markGlyph = 0;
  QString markImage;
  // The activity mark to show ("working", "queued", "complete", "blocked", "failed", "none"),
  // its view key, and the thinking indicator's key (empty while it does not show).
  QString activityMark;
  QString activityMarkKey;
  QString indicatorKey;

  bool conversationActive() const { return conversationActivity != QLatin1String("idle"); }
  friend bool operator==(const ProjectRow&, const ProjectRow&) = default;
};

class ProjectRowsModel final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    ProjectIdRole = Qt::UserRole + 1,
    NameRole,
    PathRole,
    PendingRole,
    SelectedRole,
    ActivityRole,
    ConversationActivityRole,
    ConversationActiveRole,
    MarkColorRole,
    MarkGlyphRole,
    MarkImageRole,
    ActivityMarkRole,
    ActivityMarkKeyRole,
    IndicatorKeyRole,
  };

  explicit ProjectRowsModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(m_rows.size()); }
  const std::vector<ProjectRow>& rows() const { return m_rows; }
  void update(std::vector<ProjectRow> rows);

 Q_SIGNALS:
  void countChanged();

 private:
  std::vector<ProjectRow> m_rows;
};

}  // namespace trevix
