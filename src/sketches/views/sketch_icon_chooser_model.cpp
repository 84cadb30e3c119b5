/*
 * Lists the icons that fit the chooser's current query and set. search() and selectSet() pass
 * their input to m_chooser and then call refresh(), which replaces all rows; data() reads the
 * catalogue entries through the pointers kept in m_entries.
 */
#include "sketch_icon_chooser_model.h"

#include "quilm/press/icon_catalog.h"
#include "sketches/editor/design_editor_controls.h"

#include <cmath>

namespace trevix {

SketchIconChooserModel::SketchIconChooserModel(QVariantList sets, QObject* parent)
    : QAbstractListModel(parent), m_sets(std::move(sets)) {
  refresh();
}

int SketchIconChooserModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : count();
}

QVariant SketchIconChooserModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const IconCatalogEntry& entry = *m_entries[static_cast<std::size_t>(index.row())];
  switch (role) {
    case KeyRole:
      return QString::fromStdString(entry.set + ":" + entry.name);
    case ViewKeyRole:
      return QString::fromStdString("trevix-code-sketch-icon-" + entry.set + "-" + entry.name);
    case GlyphRole:
      return static_cast<int>(entry.glyph);
    case NameRole:
      return QString::fromStdString(SketchIconChooser::readableName(entry.name));
    default:
      return {};
  }
}

QHash<int, QByteArray> SketchIconChooserModel::roleNames() const {
  return {{KeyRole, "iconKey"}, {ViewKeyRole, "viewKey"}, {GlyphRole, "glyph"},
          {NameRole, "readableName"}};
}

QString SketchIconChooserModel::set() const {
  return QString::fromStdString(m_chooser.set());
}

void SketchIconChooserModel::search(const QString& query) {
  m_chooser.search(query.toStdString());
  refresh();
}

void SketchIconChooserModel::selectSet(const QString& set) {
  m_chooser.selectSet(set.toStdString());
  refresh();
}

// With the limit of 74 named in the header, a width of 300 gives 300 / 74 = 4.05, so 5 columns of
// 60. The minimum of one column avoids 0 / 0 at width 0.
double SketchIconChooserModel::tileSide(double width) {
  const double columns = std::max(1.0, std::ceil(width / DesignEditorControls::kIconTileMax));
  return width / columns;
}

void SketchIconChooserModel::refresh() {
  // count() reads m_entries, so the swap has to happen inside the reset, and changed() follows
  // once the new count is in place.
  beginResetModel();
  m_entries = m_chooser.entries();
  endResetModel();
  Q_EMIT changed();
}

}  // namespace trevix
