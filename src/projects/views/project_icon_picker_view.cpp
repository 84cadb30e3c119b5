/*
 * Backs the QML icon picker with a list model of tiles and a view object around a provider that
 * holds the query and the set. Calls from QML change the provider, and its listener runs refresh,
 * which searches the catalogue again, replaces the tiles and then emits changed. The current icon
 * key is fixed at construction and serves only to mark a tile, so choosing an icon alters nothing
 * here. Labels are resolved through the shared string resolver when they are read.
 */
#include "project_icon_picker_view.h"

#include "base/text.h"
#include "projects/appearance/project_icon_catalog.h"
#include "projects/appearance/project_visuals.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <utility>

namespace trevix {

ProjectIconTilesModel::ProjectIconTilesModel(QObject* parent) : QAbstractListModel(parent) {}

int ProjectIconTilesModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : count();
}

QVariant ProjectIconTilesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  // The model holds plain pointers and frees none of them, so the entries must stay alive until
  // the next reset replaces them.
  const IconCatalogEntry& entry = *m_entries[static_cast<std::size_t>(index.row())];
  switch (role) {
    case KeyRole:
      return QString::fromStdString(ProjectIconCatalog::keyFor(entry));
    case ViewKeyRole:
      // An entry with set "a" and name "b" gives "trevix-code-project-icon-a-b".
      return QString::fromStdString("trevix-code-project-icon-" + entry.set + "-" + entry.name);
    case GlyphRole:
      return static_cast<int>(entry.glyph);
    case NameRole:
      return QString::fromStdString(ProjectIconCatalog::readableName(entry.name));
    case SelectedRole:
      // Worked out on each read instead of being stored per tile, so a new current key reaches the
      // views only through reset.
      return ProjectIconCatalog::keyFor(entry) == m_currentKey;
    default:
      return {};
  }
}

QHash<int, QByteArray> ProjectIconTilesModel::roleNames() const {
  return {{KeyRole, "iconKey"},
          {ViewKeyRole, "viewKey"},
          {GlyphRole, "glyph"},
          {NameRole, "readableName"},
          {SelectedRole, "selected"}};
}

void ProjectIconTilesModel::reset(std::vector<const IconCatalogEntry*> entries,
                                  std::string currentKey) {
  // Taken before the entries are replaced, to compare afterwards. Going from 40 icons to 40 others
  // emits no countChanged, but the model reset still makes views read every tile again.
  const int before = count();
  beginResetModel();
  m_entries = std::move(entries);
  m_currentKey = std::move(currentKey);
  endResetModel();
  if (before != count()) Q_EMIT countChanged();
}

ProjectIconPickerView::ProjectIconPickerView(std::string colorKey, std::string currentIconKey,
                                             std::shared_ptr<const StringResolver> resolver,
                                             QObject* parent)
    : QObject(parent),
      m_colorKey(std::move(colorKey)),
      m_currentIconKey(text::trim(currentIconKey)),
      m_resolver(std::move(resolver)),
      m_tiles(new ProjectIconTilesModel(this)) {
  // The listener captures this and uses m_tiles, which the initialiser list has already created.
  // The returned number is kept because the destructor needs it to unregister.
  m_listener = m_provider.addListener([this] { refresh(); });
  refresh();
}

ProjectIconPickerView::~ProjectIconPickerView() {
  m_provider.removeListener(m_listener);
}

void ProjectIconPickerView::refresh() {
  // The tiles are replaced before changed goes out, so a QML handler that reads the query, the set
  // and the tiles finds them in agreement.
  m_tiles->reset(ProjectIconCatalog::search(m_provider.query(), m_provider.set()),
                 m_currentIconKey);
  Q_EMIT changed();
}

QString ProjectIconPickerView::query() const {
  return QString::fromStdString(m_provider.query());
}

QString ProjectIconPickerView::set() const {
  return QString::fromStdString(m_provider.set());
}

QObject* ProjectIconPickerView::tiles() const {
  // The pointer stays the same for the view's whole life, which lets the property be CONSTANT;
  // only the model's contents change.
  return m_tiles;
}

QColor ProjectIconPickerView::color() const {
  return QColor::fromRgba(ProjectVisuals::color(m_colorKey));
}

QColor ProjectIconPickerView::selectedGlyphColor() const {
  return ProjectVisuals::wantsDarkGlyph(ProjectVisuals::color(m_colorKey)) ? QColor(Qt::black)
                                                                           : QColor(Qt::white);
}

QVariantList ProjectIconPickerView::sets() const {
  // The value is what QML hands back to selectSet, while the label is only shown. A string_view
  // need not end in a null character, hence the explicit size.
  const auto item = [this](std::string_view value, const StringValue& label) {
    return QVariantMap{{QStringLiteral("value"), QString::fromUtf8(value.data(), value.size())},
                       {QStringLiteral("label"),
                        QString::fromStdString(label.resolve(*m_resolver))}};
  };
  // The value for the whole catalogue carries the "suggested" label.
  return {item(ProjectIconCatalog::kAll, localized(ModalString::suggested)),
          item(ProjectIconCatalog::kMaterial, localized(ModalString::material)),
          item(ProjectIconCatalog::kCupertino, localized(ModalString::cupertino))};
}

double ProjectIconPickerView::spacing() const {
  return ProjectIconPickerProviderImpl::kSpacing;
}

double ProjectIconPickerView::margin() const {
  return ProjectIconPickerProviderImpl::kMargin;
}

double ProjectIconPickerView::tileRadius() const {
  return ProjectIconPickerProviderImpl::kTileRadius;
}

double ProjectIconPickerView::glyphSize() const {
  return ProjectIconPickerProviderImpl::kGlyphSize;
}

double ProjectIconPickerView::heightReserve() const {
  return ProjectIconPickerProviderImpl::kHeightReserve;
}

QVariantMap ProjectIconPickerView::texts() const {
  const auto said = [this](const StringValue& value) {
    return QString::fromStdString(value.resolve(*m_resolver));
  };
  return {{QStringLiteral("title"), said(localized(ModalString::chooseIcon))},
          {QStringLiteral("cancel"), said(localized(AppString::cancel))},
          {QStringLiteral("search"), said(localized(ModalString::searchIcons))}};
}

void ProjectIconPickerView::search(const QString& query) {
  // Returns nothing to QML: new matches arrive through the provider's listener and refresh.
  m_provider.search(query.toStdString());
}

void ProjectIconPickerView::selectSet(const QString& set) {
  m_provider.selectSet(set.toStdString());
}

double ProjectIconPickerView::tileSide(double width) const {
  return ProjectIconPickerProviderImpl::tileSide(width);
}

}  // namespace trevix
