/*
 * Serves QML calls by turning them into calls on ModalSheet and on the layout rules. open() does
 * the real work: it reads the loose option map into ModalSheetOptions, turns a thrown Error into a
 * QML warning and a null result, and ties the script callback to the route's popped signal. The
 * other methods forward their arguments unchanged, and the object holds no state of its own.
 */
#include "quilm/sheet/modal_sheet_object.h"

#include "base/error.h"
#include "quilm/sheet/modal_sheet.h"
#include "quilm/sheet/modal_sheet_route.h"

#include <QtCore/QPointer>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlInfo>
#include <QtQuick/QQuickItem>

namespace trevix {

ModalSheetRoute* ModalSheetObject::open(QQuickItem* context, QQmlComponent* builder,
                                        const QVariantMap& options, const QJSValue& onClosed) {
  ModalSheetOptions parsed;
  // Copied only when given, since an absent key would otherwise overwrite the default with an
  // invalid colour.
  if (options.contains(QStringLiteral("barrierColor"))) {
    parsed.barrierColor = options.value(QStringLiteral("barrierColor")).value<QColor>();
  }
  // An absent key falls back to the default, but a present value that is not a number converts to
  // 0.
  parsed.maximumHeightFraction =
      options.value(QStringLiteral("maximumHeightFraction"), parsed.maximumHeightFraction)
          .toDouble();
  parsed.useRootNavigator = options.value(QStringLiteral("useRootNavigator")).toBool();
  parsed.properties = options.value(QStringLiteral("properties")).toMap();
  ModalSheetRoute* route = nullptr;
  try {
    // The options are moved from here, so `parsed` must not be read afterwards.
    route = ModalSheet::open(context, builder, std::move(parsed));
  } catch (const Error& error) {
    qmlWarning(context) << "A sheet did not open: " << QString::fromStdString(error.message());
    return nullptr;
  }
  if (onClosed.isCallable()) {
    // Tied to the route: a sheet that goes away with its navigator calls nothing.
    QObject::connect(route, &ModalSheetRoute::popped, route,
                     [callback = onClosed, engine = QPointer<QJSEngine>(qmlEngine(context))](
                         const QVariant& value, bool hasValue) {
                       // The engine is held weakly, as the connection does not keep it alive;
                       // without an engine there is nothing to run the callback in.
                       if (!engine) return;
                       QJSValue copy = callback;
                       copy.call({hasValue ? engine->toScriptValue(value) : QJSValue()});
                     });
  }
  return route;
}

void ModalSheetObject::dismissAll(QQuickItem* context) {
  ModalSheet::dismissAll(context);
}

double ModalSheetObject::maximumBodyHeight(double fraction, double bottomInset,
                                           double availableHeight) const {
  return ModalSheetLayoutUtils::maximumBodyHeight(fraction, bottomInset, availableHeight);
}

double ModalSheetObject::pinnedFooterShift(double displacement) const {
  return modalSheetPinnedFooterShift(displacement);
}

double ModalSheetObject::footerInsetHeight(double contentHeight, double keyboardInset) const {
  return modalSheetFooterInsetHeight(contentHeight, keyboardInset);
}

}  // namespace trevix
