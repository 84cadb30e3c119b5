#pragma once

// The icon picker for QML: the search query and the set, the tiles of the catalogue's matches
// with the current icon marked, the project colour they are drawn in, and the grid's layout. The
// picker never changes the project; QML pops its sheet with the chosen catalog key.
//
// Lifetime: owned by the projects scope while the picker shows. Runs on the GUI thread.

#include "projects/appearance/project_icon_picker_provider.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>

#include <cstdint>
#include <memory>
#include <vector>

namespace trevix {

struct IconCatalogEntry;
class StringResolver;

// The matching icons, in catalogue order.
class ProjectIconTilesModel final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { KeyRole = Qt::UserRole + 1, ViewKeyRole, GlyphRole, NameRole, SelectedRole };

  explicit ProjectIconTilesModel(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(m_entries.size()); }
  void reset(std::vector<const IconCatalogEntry*> entries, std::string currentKey);

 Q_SIGNALS:
  void countChanged();

 private:
  std::vector<const IconCatalogEntry*> m_entries;
  std::string m_currentKey;
};

class ProjectIconPickerView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString query READ query NOTIFY changed)
  Q_PROPERTY(QString set READ set NOTIFY changed)
  Q_PROPERTY(QObject* tiles READ tiles CONSTANT)
  Q_PROPERTY(QColor color READ color CONSTANT)
  Q_PROPERTY(QColor selectedGlyphColor READ selectedGlyphColor CONSTANT)
  Q_PROPERTY(QVariantList sets READ sets CONSTANT)
  Q_PROPERTY(double spacing READ spacing CONSTANT)
  Q_PROPERTY(double margin READ margin CONSTANT)
  Q_PROPERTY(double tileRadius READ tileRadius CONSTANT)
  Q_PROPERTY(double glyphSize READ glyphSize CONSTANT)
  Q_PROPERTY(double heightReserve READ heightReserve CONSTANT)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  ProjectIconPickerView(std::string colorKey, std::string currentIconKey,
                        std::shared_ptr<const StringResolver> resolver, QObject* parent = nullptr);
  ~ProjectIconPickerView() override;

  QString query() const;
  QString set() const;
  QObject* tiles() const;
  ProjectIconTilesModel* tilesModel() const { return m_tiles; }
  QColor color() const;
  QColor selectedGlyphColor() const;
  QVariantList sets() const;
  double spacing() const;
  double margin() const;
  double tileRadius() const;
  double glyphSize() const;
  double heightReserve() const;
  QVariantMap texts() const;

  Q_INVOKABLE void search(const QString& query);
  Q_INVOKABLE void selectSet(const QString& set);
  Q_INVOKABLE double tileSide(double width) const;

 Q_SIGNALS:
  void changed();

 private:
  void refresh();

  std::string m_colorKey;
  std::string m_currentIconKey;
  std::shared_ptr<const StringResolver> m_resolver;
  ProjectIconPickerProviderImpl m_provider;
  ProjectIconTilesModel* m_tiles = nullptr;
  std::uint64_t m_listener = 0;
};

}  // namespace trevix
