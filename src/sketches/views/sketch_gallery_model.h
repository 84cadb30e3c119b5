#pragma once

// The gallery's tiles for QML, in the order the gallery rules give: the new-sketch tile first in
// the active view, then one card per sketch with its drawing, name, actions and reservation
// state. Rows are kept by sketch, so that the grid keeps its delegates and scroll position as
// sketches change and move.
//
// Lifetime: owned by its workspace scope. Runs on the GUI thread.

#include "models/rivu_sketch.h"
#include "quilm/layout/keyed_list_model.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <memory>
#include <vector>

namespace trevix {

class StringResolver;

struct SketchGalleryTile {
  QString key;  // "new" for the new-sketch tile, else the sketch id
  QString name;
  // The drawn sketch (a std::shared_ptr<const RivuSketch> for SketchPreview).
  std::shared_ptr<const RivuSketch> sketch;
  bool opens = false;
  bool reservation = false;
  bool busy = false;
  QStringList actions;
  QString reservationLabel;
  QString reservationHint;
  bool pulsing = false;

  friend bool operator==(const SketchGalleryTile&, const SketchGalleryTile&) = default;
};

class SketchGalleryModel final : public KeyedListModel<SketchGalleryTile> {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    KeyRole = Qt::UserRole + 1,
    IsNewRole,
    NameRole,
    SketchRole,
    OpensRole,
    ReservationRole,
    BusyRole,
    ActionsRole,
    ReservationLabelRole,
    ReservationHintRole,
    PulsingRole,
  };

  explicit SketchGalleryModel(QObject* parent = nullptr);

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return rowCount(); }

  // The tiles of `sketches` in the active view or the archive.
  static std::vector<SketchGalleryTile> tiles(const std::vector<RivuSketch>& sketches,
                                              bool archived, const StringResolver& resolver);
  void update(std::vector<SketchGalleryTile> tiles);

 Q_SIGNALS:
  void countChanged();
};

}  // namespace trevix

Q_DECLARE_METATYPE(std::shared_ptr<const trevix::RivuSketch>)
