/*
 * Builds the gallery's tiles from a list of sketches and serves them to QML by role. The static
 * tiles() takes what is shown, its order and each card's state from SketchGalleryRules, and
 * changes no model. Its result has to go through update(), which first puts back the sketch
 * objects already on screen where their contents are equal and then hands the rows to the keyed
 * base model. data() reads single fields of those rows.
 */
#include "sketch_gallery_model.h"

#include "quilm/text/string_resolver.h"
#include "sketches/catalog/sketch_identity.h"
#include "sketches/workspace/sketch_gallery_rules.h"

namespace trevix {

namespace {

// These strings are what ActionsRole hands out. The remove case leaves the switch so that the
// function ends in a return on every path, and its name is "delete", unlike the enumerator.
QString actionName(SketchGalleryRules::Action action) {
  switch (action) {
    case SketchGalleryRules::Action::attach:
      return QStringLiteral("attach");
    case SketchGalleryRules::Action::archive:
      return QStringLiteral("archive");
    case SketchGalleryRules::Action::restore:
      return QStringLiteral("restore");
    case SketchGalleryRules::Action::remove:
      break;
  }
  return QStringLiteral("delete");
}

}  // namespace

SketchGalleryModel::SketchGalleryModel(QObject* parent) : KeyedListModel(parent) {}

std::vector<SketchGalleryTile> SketchGalleryModel::tiles(const std::vector<RivuSketch>& sketches,
                                                         bool archived,
                                                         const StringResolver& resolver) {
  std::vector<SketchGalleryTile> tiles;
  // This tile has no sketch, and that null pointer is what IsNewRole tests. With nothing to show,
  // the active view still gets one tile and the archive gets none.
  if (!archived) tiles.push_back(SketchGalleryTile{.key = QStringLiteral("new")});
  for (const RivuSketch& sketch : SketchGalleryRules::shown(sketches, archived)) {
    const SketchGalleryRules::Card card = SketchGalleryRules::card(sketch, archived);
    // The sketch is copied into a new object on each call, so even an unchanged sketch arrives
    // with a new pointer; update() undoes that.
    SketchGalleryTile tile{.key = QString::fromStdString(sketch.id),
                           .name = QString::fromStdString(SketchIdentity::displayName(sketch)),
                           .sketch = std::make_shared<const RivuSketch>(sketch),
                           .opens = card.opens,
                           .reservation = card.reservation,
                           .busy = card.busy};
    for (const SketchGalleryRules::Action action : card.actions) {
      tile.actions.push_back(actionName(action));
    }
    // Other cards keep the defaults: empty label and hint, no pulsing. A reservation without a
    // hint leaves the hint empty too.
    if (card.reservation) {
      const SketchGalleryRules::Reservation reservation =
          SketchGalleryRules::reservation(sketch.creationState);
      tile.reservationLabel = QString::fromStdString(reservation.label.resolve(resolver));
      if (reservation.hint) tile.reservationHint = QString::fromStdString(reservation.hint->resolve(resolver));
      tile.pulsing = reservation.pulsing;
    }
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

void SketchGalleryModel::update(std::vector<SketchGalleryTile> tiles) {
  // A sketch whose values stayed keeps its drawing object, so that its preview does not repaint.
  for (SketchGalleryTile& tile : tiles) {
    for (const SketchGalleryTile& shown : rows()) {
      // Contents are compared here because the tile's own equality compares the shared pointers by
      // address, as does SketchPreviewItem::setSketch(). The null tests keep the new-sketch tile
      // out and guard both dereferences.
      if (shown.key == tile.key && shown.sketch && tile.sketch && *shown.sketch == *tile.sketch) {
        tile.sketch = shown.sketch;
      }
    }
  }
  // The pointers must be settled before this call, since the loop above compares with the rows it
  // replaces.
  if (updateRows(std::move(tiles))) Q_EMIT countChanged();
}

QVariant SketchGalleryModel::data(const QModelIndex& index, int role) const {
  const SketchGalleryTile* tile = rowAt(index);
  if (!tile) return {};
  switch (role) {
    case KeyRole:
      return tile->key;
    case IsNewRole:
      return !tile->sketch;
    case NameRole:
      return tile->name;
    case SketchRole:
      // For the new-sketch tile this is a variant holding a null pointer, not an invalid variant.
      return QVariant::fromValue(tile->sketch);
    case OpensRole:
      return tile->opens;
    case ReservationRole:
      return tile->reservation;
    case BusyRole:
      return tile->busy;
    case ActionsRole:
      return tile->actions;
    case ReservationLabelRole:
      return tile->reservationLabel;
    case ReservationHintRole:
      return tile->reservationHint;
    case PulsingRole:
      return tile->pulsing;
    default:
      return {};
  }
}

QHash<int, QByteArray> SketchGalleryModel::roleNames() const {
  return {{KeyRole, "key"},
          {IsNewRole, "isNew"},
          {NameRole, "name"},
          {SketchRole, "sketch"},
          {OpensRole, "opens"},
          {ReservationRole, "reservation"},
          {BusyRole, "busy"},
          {ActionsRole, "actions"},
          {ReservationLabelRole, "reservationLabel"},
          {ReservationHintRole, "reservationHint"},
          {PulsingRole, "pulsing"}};
}

}  // namespace trevix
