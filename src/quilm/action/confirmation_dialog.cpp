/*
 * Opens a confirmation sheet from a request and turns its outcome into a yes or no. open() builds
 * the QML component and passes the request's values on as sheet properties; show() awaits the
 * route's result, and notice() reuses show() with fixed labels and ignores the answer.
 */
#include "quilm/action/confirmation_dialog.h"

#include "base/async/future.h"
#include "base/error.h"
#include "quilm/sheet/modal_sheet.h"
#include "quilm/sheet/modal_sheet_route.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

namespace trevix {

namespace {

const QUrl kSheetSource(QStringLiteral("qrc:/qt/qml/Quilm/ConfirmationSheet.qml"));

}  // namespace

ConfirmationRequest ConfirmationRequest::fromMap(const QVariantMap& map) {
  ConfirmationRequest request;
  request.title = map.value(QStringLiteral("title"));
  request.body = map.value(QStringLiteral("body"));
  request.confirmLabel = map.value(QStringLiteral("confirmLabel"));
  request.cancelLabel = map.value(QStringLiteral("cancelLabel"));
  // A map without this key gives a destructive confirmation; callers must pass false explicitly to
  // avoid it.
  request.destructive = map.value(QStringLiteral("destructive"), true).toBool();
  request.confirmIcon = map.value(QStringLiteral("confirmIcon"), 0).toInt();
  request.sheetKey = map.value(QStringLiteral("sheetKey")).toString();
  request.confirmKey = map.value(QStringLiteral("confirmKey")).toString();
  request.cancelKey = map.value(QStringLiteral("cancelKey")).toString();
  return request;
}

ModalSheetRoute* ConfirmationDialog::open(QQuickItem* context, const ConfirmationRequest& request) {
  QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
  // Both a null context and an item that belongs to no QML engine end up here.
  if (!engine) throw Error("invalid-argument", "A confirmation needs a place in a QML view.");
  // Created without a parent, so this function owns the component until the route takes it over.
  auto* builder = new QQmlComponent(engine, kSheetSource);
  ModalSheetOptions options;
  options.barrierColor = QColor::fromRgba(kModalSheetConventionalBarrierColor);
  options.useRootNavigator = true;
  options.properties = {
      {QStringLiteral("objectName"), request.sheetKey},
      {QStringLiteral("title"), request.title},
      {QStringLiteral("body"), request.body},
      {QStringLiteral("confirmLabel"), request.confirmLabel},
      {QStringLiteral("cancelLabel"), request.cancelLabel},
      {QStringLiteral("destructive"), request.destructive},
      {QStringLiteral("confirmIcon"), request.confirmIcon},
      {QStringLiteral("confirmKey"), request.confirmKey},
      {QStringLiteral("cancelKey"), request.cancelKey},
  };
  ModalSheetRoute* route = nullptr;
  try {
    route = ModalSheet::open(context, builder, std::move(options));
  } catch (...) {
    // No route exists to own the component when opening fails, so it is freed before the error
    // goes on.
    delete builder;
    throw;
  }
  // The component now lives as long as the route and is deleted with it.
  builder->setParent(route);
  return route;
}

QCoro::Task<bool> ConfirmationDialog::show(QQuickItem* context, ConfirmationRequest request) {
  // Inside this coroutine, an error thrown by open() reaches the caller through the awaited task.
  const Future<std::optional<QVariant>> result = open(context, request)->result();
  const std::optional<QVariant> answer = co_await result;
  // Dismissed without an answer (barrier, drag, back): not confirmed.
  co_return answer.has_value() && answer->toBool();
}

// Overwrites the caller's labels, icon and destructive flag; the title, body and keys stay as
// given.
ConfirmationRequest ConfirmationDialog::noticeRequest(ConfirmationRequest request) {
  request.confirmLabel = QStringLiteral("Done");
  request.cancelLabel = QStringLiteral("Cancel");
  request.destructive = false;
  request.confirmIcon = 0;
  return request;
}

QCoro::Task<void> ConfirmationDialog::notice(QQuickItem* context, ConfirmationRequest request) {
  // Confirming, cancelling and dismissing all simply end the wait.
  co_await show(context, noticeRequest(std::move(request)));
}

}  // namespace trevix
