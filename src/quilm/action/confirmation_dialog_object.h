#pragma once

// The confirmation dialog for QML, as the singleton `ConfirmationDialog` (see ConfirmationDialog).

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/QJSValue>
#include <QtQuick/QQuickItem>

namespace trevix {

struct ConfirmationRequest;

class ConfirmationDialogObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ConfirmationDialog)
  QML_SINGLETON

 public:
  using QObject::QObject;

  // `request`: title, body, confirmLabel, cancelLabel, destructive (true unless given),
  // confirmIcon, sheetKey, confirmKey, cancelKey. `onAnswer` gets true or false; a sheet that
  // goes away with its navigator calls nothing.
  Q_INVOKABLE void show(QQuickItem* context, const QVariantMap& request,
                        const QJSValue& onAnswer = QJSValue());
  // `request`: title, body and the keys; `onClosed` runs when the sheet closes.
  Q_INVOKABLE void notice(QQuickItem* context, const QVariantMap& request,
                          const QJSValue& onClosed = QJSValue());

 private:
  void openWithCallback(QQuickItem* context, const ConfirmationRequest& request,
                        const QJSValue& callback, bool answer);
};

}  // namespace trevix
