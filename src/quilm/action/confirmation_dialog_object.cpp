/*
 * Lets QML ask for a confirmation or show a notice with plain callbacks. A request map becomes a
 * ConfirmationRequest, ConfirmationDialog opens its sheet, and the script callback waits on the
 * route's popped signal. Both entry points share openWithCallback and differ in the request they
 * build and in whether the callback is handed an answer.
 */
#include "quilm/action/confirmation_dialog_object.h"

#include "base/error.h"
#include "quilm/action/confirmation_dialog.h"
#include "quilm/sheet/modal_sheet_route.h"

#include <QtQml/QQmlInfo>
#include <QtQuick/QQuickItem>

namespace trevix {

void ConfirmationDialogObject::show(QQuickItem* context, const QVariantMap& request,
                                    const QJSValue& onAnswer) {
  openWithCallback(context, ConfirmationRequest::fromMap(request), onAnswer, true);
}

void ConfirmationDialogObject::notice(QQuickItem* context, const QVariantMap& request,
                                      const QJSValue& onClosed) {
  openWithCallback(context,
                   ConfirmationDialog::noticeRequest(ConfirmationRequest::fromMap(request)),
                   onClosed, false);
}

void ConfirmationDialogObject::openWithCallback(QQuickItem* context,
                                                const ConfirmationRequest& request,
                                                const QJSValue& callback, bool answer) {
  ModalSheetRoute* route = nullptr;
  try {
    route = ConfirmationDialog::open(context, request);
  } catch (const Error& error) {
    qmlWarning(context) << "A confirmation did not open: "
                        << QString::fromStdString(error.message());
    // After a failed open the callback is not called at all, so a script gets neither true nor
    // false.
    return;
  }
  if (!callback.isCallable()) return;
  // Tied to the route: a sheet that goes away with its navigator calls nothing.
  connect(route, &ModalSheetRoute::popped, route,
          [callback, answer](const QVariant& value, bool hasValue) {
            QJSValue copy = callback;
            if (answer) {
              // The answer is true when the sheet popped with a value that converts to true;
              // popping without a value counts as false.
              copy.call({QJSValue(hasValue && value.toBool())});
            } else {
              copy.call();
            }
          });
}

}  // namespace trevix
