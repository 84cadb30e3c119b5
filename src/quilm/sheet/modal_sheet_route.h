#pragma once

// The route of one open modal sheet: the value it closes with, whether it may be popped by a back
// action (a barrier tap, a drag, Escape), and the barrier's look while the sheet is dragged.
//
// Lifetime: made by ModalSheet::open and owned by the sheet's popup, on the engine's loop. The
// result future completes once, when the route is popped; a route destroyed unpopped (its
// navigator went away) completes it with nothing, from the event loop rather than from inside the
// destruction.

#include "quilm/sheet/modal_sheet_drag_host.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtGui/QColor>

#include <memory>
#include <optional>

namespace trevix {

template <typename T>
class Completer;
template <typename T>
class Future;

class ModalSheetRoute : public QObject, public ModalSheetDragRoute {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Opened with ModalSheet.show")
  Q_PROPERTY(QColor barrierColor READ barrierColor CONSTANT)
  Q_PROPERTY(double visibilityFactor READ visibilityFactor NOTIFY barrierChanged)
  Q_PROPERTY(bool dragDismissing READ dragDismissing NOTIFY barrierChanged)
  Q_PROPERTY(bool closing READ closing NOTIFY barrierChanged)
  Q_PROPERTY(double animation READ animation WRITE setAnimation NOTIFY barrierChanged)
  Q_PROPERTY(QColor shownBarrierColor READ shownBarrierColor NOTIFY barrierChanged)
  Q_PROPERTY(bool barrierTappable READ barrierTappable NOTIFY barrierChanged)
  Q_PROPERTY(bool popAllowed READ popAllowed WRITE setPopAllowed NOTIFY popAllowedChanged)

 public:
  using Result = std::optional<QVariant>;

  explicit ModalSheetRoute(QColor barrierColor, QObject* parent = nullptr);
  ~ModalSheetRoute() override;

  QColor barrierColor() const { return m_barrierColor; }
  double visibilityFactor() const { return m_visibilityFactor; }
  bool dragDismissing() const { return m_dragDismissing; }
  bool closing() const { return m_closing; }
  // The enter or exit transition's value: 0 hidden, 1 shown.
  double animation() const { return m_animation; }
  void setAnimation(double value);
  QColor shownBarrierColor() const;
  // A tap on the barrier closes the sheet: not while a drag dismissal is in flight, the sheet is
  // closing, or the barrier is invisible.
  bool barrierTappable() const;
  // False while the content refuses to be popped by a back action.
  bool popAllowed() const { return m_popAllowed; }
  void setPopAllowed(bool allowed);

  // Completes with the value the route is popped with; nothing when dismissed.
  Future<Result> result() const;

  // Closes the sheet with `value` (the content's own choice; never refused).
  Q_INVOKABLE void pop(const QVariant& value = QVariant());
  // A back action: closes the sheet with nothing unless the content refuses.
  Q_INVOKABLE bool maybePop() override;
  Q_INVOKABLE void tapBarrier();

  // For the drag effect.
  bool isBarrierDismissible() const override { return true; }
  void beginDragDismissal() override;
  void cancelDragDismissal(double displacement, double screenHeight) override;
  void updateDragDisplacement(double displacement, double screenHeight) override;

 Q_SIGNALS:
  void barrierChanged();
  void popAllowedChanged();
  // The route was popped (with a value or, when `hasValue` is false, with nothing): the popup
  // closes.
  void popped(const QVariant& value, bool hasValue);
  // A back action was refused.
  void popRefused();

 private:
  void finish(Result value);

  QColor m_barrierColor;
  double m_visibilityFactor = 1.0;
  bool m_dragDismissing = false;
  bool m_closing = false;
  double m_animation = 0.0;
  bool m_popAllowed = true;
  std::unique_ptr<Completer<Result>> m_result;
};

}  // namespace trevix
