#pragma once

// The icon chooser sheet's state for QML: its query and set (through the chooser's rules) and the
// listed icons as a model, each with its glyph, readable name, view key and catalogue key.
//
// Lifetime: made by the design editor's view for one opening of the sheet and deleted when it
// closes. Runs on the GUI thread.

#include "sketches/editor/sketch_icon_chooser.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <vector>

namespace trevix {

class SketchIconChooserModel final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QString set READ set NOTIFY changed)
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(QVariantList sets READ sets CONSTANT)

 public:
  enum Role { KeyRole = Qt::UserRole + 1, ViewKeyRole, GlyphRole, NameRole };

  SketchIconChooserModel(QVariantList sets, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  QString set() const;
  int count() const { return static_cast<int>(m_entries.size()); }
  QVariantList sets() const { return m_sets; }

  Q_INVOKABLE void search(const QString& query);
  Q_INVOKABLE void selectSet(const QString& set);
  // Columns of tiles at most 74 wide across `width`, and their side.
  Q_INVOKABLE static double tileSide(double width);

 Q_SIGNALS:
  void changed();

 private:
  void refresh();

  SketchIconChooser m_chooser;
  QVariantList m_sets;
  std::vector<const IconCatalogEntry*> m_entries;
};

}  // namespace trevix
