#pragma once

// The modal sheet for QML, as the singleton `ModalSheet`: `open` shows a sheet (see ModalSheet)
// and calls back with its value, and the sheet's layout rules serve its views.

#include "quilm/sheet/modal_sheet_rules.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/QJSValue>
#include <QtQml/QQmlComponent>
#include <QtQuick/QQuickItem>

namespace trevix {

class ModalSheetRoute;

class ModalSheetObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ModalSheet)
  QML_SINGLETON
  Q_MOC_INCLUDE("quilm/sheet/modal_sheet_route.h")
  Q_PROPERTY(double handleGap READ handleGap CONSTANT)
  Q_PROPERTY(double handleWidth READ handleWidth CONSTANT)
  Q_PROPERTY(double handleHeight READ handleHeight CONSTANT)
  Q_PROPERTY(double surfaceGap READ surfaceGap CONSTANT)
  Q_PROPERTY(double cornerRadius READ cornerRadius CONSTANT)
  Q_PROPERTY(double defaultHeightFraction READ defaultHeightFraction CONSTANT)

 public:
  using QObject::QObject;

  static double handleGap() { return kModalSheetHandleGap; }
  static double handleWidth() { return kModalSheetHandleWidth; }
  static double handleHeight() { return kModalSheetHandleHeight; }
  static double surfaceGap() { return kModalSheetSurfaceGap; }
  static double cornerRadius() { return kModalSheetCornerRadius; }
  static double defaultHeightFraction() { return kModalSheetDefaultHeightFraction; }

  // `options`: barrierColor, maximumHeightFraction, useRootNavigator, properties (of the
  // content). `onClosed` gets the popped value, or undefined when the sheet was dismissed; a sheet
  // that goes away with its navigator calls nothing. Null (with a warning) on failure.
  Q_INVOKABLE trevix::ModalSheetRoute* open(QQuickItem* context, QQmlComponent* builder,
                                            const QVariantMap& options = {},
                                            const QJSValue& onClosed = QJSValue());

  // Dismisses every sheet open in the window of `context` (see ModalSheet::dismissAll).
  Q_INVOKABLE void dismissAll(QQuickItem* context);

  Q_INVOKABLE double maximumBodyHeight(double fraction, double bottomInset,
                                       double availableHeight) const;
  Q_INVOKABLE double pinnedFooterShift(double displacement) const;
  Q_INVOKABLE double footerInsetHeight(double contentHeight, double keyboardInset) const;
};

}  // namespace trevix
