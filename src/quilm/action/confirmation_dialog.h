#pragma once

// Asks the user to confirm one thing in a sheet with one option and a cancel button, and answers
// whether they confirmed; `notice` shows a message with "Done" and "Cancel" and completes when it
// closes. QML reaches both through the singleton `ConfirmationDialog` (ConfirmationDialogObject).
//
// Lifetime: the sheet belongs to its navigator (see ModalSheet); the tasks hold nothing of it
// while they wait and answer false when it goes away unanswered.

#include <qcoro/qcorotask.h>
#include <QtCore/QString>
#include <QtCore/QVariant>

class QQuickItem;

namespace trevix {

class ModalSheetRoute;

struct ConfirmationRequest {
  // Texts: plain text or StringValue.
  QVariant title;
  QVariant body;
  QVariant confirmLabel;
  QVariant cancelLabel;
  bool destructive = true;
  // A glyph of the icon font; 0 for a text option.
  int confirmIcon = 0;
  QString sheetKey;
  QString confirmKey;
  QString cancelKey;

  static ConfirmationRequest fromMap(const QVariantMap& map);
};

class ConfirmationDialog {
 public:
  // Opens the sheet; throws Error "invalid-argument" when it cannot be shown.
  static ModalSheetRoute* open(QQuickItem* context, const ConfirmationRequest& request);
  static QCoro::Task<bool> show(QQuickItem* context, ConfirmationRequest request);
  // `request` keeps its title, body and keys; the labels are "Done" and "Cancel" and the option
  // is not destructive.
  static QCoro::Task<void> notice(QQuickItem* context, ConfirmationRequest request);
  static ConfirmationRequest noticeRequest(ConfirmationRequest request);
};

}  // namespace trevix
