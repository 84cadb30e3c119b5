#pragma once

// Opens the application's bottom sheets. `ModalSheet::show` puts a sheet around the builder's
// content in a popup over the chosen navigator (the window's root one, or the nearest one when a
// route boundary lies above the place it was opened from, or when asked) and completes with the
// value the sheet is popped with, or nothing when it is dismissed (barrier, drag, back action).
// QML reaches the same through the singleton `ModalSheet` (ModalSheetObject).
//
// Lifetime: the popup and its route belong to the navigator they are shown over, on the engine's
// loop; a navigator that goes away takes the sheet with it and the show completes with nothing.
// The task holds no reference to the sheet while it waits.

#include "quilm/sheet/modal_sheet_rules.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>

#include <optional>

class QQmlComponent;
class QQuickItem;

namespace trevix {

class ModalSheetRoute;

struct ModalSheetOptions {
  QColor barrierColor = QColor::fromRgba(kModalSheetDefaultBarrierColor);
  double maximumHeightFraction = kModalSheetDefaultHeightFraction;
  bool useRootNavigator = false;
  // Initial properties of the builder's content.
  QVariantMap properties;
};

class ModalSheet {
 public:
  // Shows the sheet; throws Error "invalid-argument" when there is no window, engine or
  // navigator to show it in, or the builder fails.
  static ModalSheetRoute* open(QQuickItem* context, QQmlComponent* builder,
                               ModalSheetOptions options);
  static QCoro::Task<std::optional<QVariant>> show(QQuickItem* context, QQmlComponent* builder,
                                                   ModalSheetOptions options);
  // Where a sheet opened at `context` goes: the outermost navigator when `useRootNavigator` and no
  // route boundary lies above, else the nearest; the window's content when there is none.
  static QQuickItem* navigatorFor(QQuickItem* context, bool useRootNavigator);
  // Dismisses every sheet open in the window of `context`, the newest first, as their routes'
  // pops do (their close callbacks run now, while their openers still stand).
  static void dismissAll(QQuickItem* context);
};

}  // namespace trevix
