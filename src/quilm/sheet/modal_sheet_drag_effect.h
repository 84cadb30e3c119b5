#pragma once

// The view side of a modal sheet's drag-to-dismiss: an item over the sheet's whole area (so a
// pointer that leaves the sheet while dragging it is still seen), with the sheet's column resting
// `sheetTop` below its top. It watches the pointers over the sheet without taking them from the
// content (buttons, lists and fields keep working), feeds them to a ModalSheetDragController, and
// publishes the displacement, the route and the scroll coordinator to the content
// (`ModalSheetDragScope`).
//
// Lifetime: a QML item on the engine's loop; its controller (and the springs it runs on the
// engine's FramePump) goes with it. The route is borrowed and may go first.

#include "quilm/scope/scope_attached.h"
#include "quilm/sheet/modal_sheet_drag_host.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <memory>

class QPointerEvent;

namespace trevix {

class ModalSheetDragController;
struct ObservedPointer;
class ModalSheetRoute;
class ModalSheetScrollCoordinator;
class QuilmServices;

class ModalSheetDragEffect : public QQuickItem, private ModalSheetDragHost {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("quilm/sheet/modal_sheet_route.h")
  Q_PROPERTY(trevix::ModalSheetRoute* route READ sheetRoute WRITE setRoute NOTIFY routeChanged)
  Q_PROPERTY(double sheetTop READ sheetTop WRITE setSheetTop NOTIFY sheetTopChanged)
  Q_PROPERTY(double displacement READ displacement NOTIFY sheetMoved)
  Q_PROPERTY(bool dismissing READ dismissing NOTIFY sheetMoved)

 public:
  explicit ModalSheetDragEffect(QQuickItem* parent = nullptr);
  ~ModalSheetDragEffect() override;

  ModalSheetRoute* sheetRoute() const;
  void setRoute(ModalSheetRoute* route);
  // Where the sheet rests, from the item's top; presses above it are not the sheet's.
  double sheetTop() const { return m_sheetTop; }
  void setSheetTop(double top);
  // The effective displacement: positive dragged down, negative pulled up.
  double displacement() const;
  bool dismissing() const;
  // Made with the item; null before the item is complete.
  ModalSheetDragController* controller() const { return m_controller.get(); }
  // The scroll coordinator for the sheet's content; null before the item is complete.
  ModalSheetScrollCoordinator* coordinator() const;
  // The scroll coordinator of the sheet that `item` stands in, or null outside a sheet.
  static ModalSheetScrollCoordinator* coordinatorOf(const QObject* item);

 Q_SIGNALS:
  void routeChanged();
  void sheetTopChanged();
  // The displacement or the dismissing flag changed.
  void sheetMoved();

 protected:
  void componentComplete() override;
  bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void touchEvent(QTouchEvent* event) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  // ModalSheetDragHost
  double screenHeight() const override;
  double keyboardInset() const override;
  bool hasPrimaryFocus() const override;
  void removePrimaryFocus() override;
  std::optional<double> roomAbove() const override;
  ModalSheetDragRoute* route() const override;
  bool animationsDisabled() const override;
  void displacementChanged() override;

  void observe(QEvent* event);
  void metricsChanged();

  void deliver(const ObservedPointer& pointer);

  QPointer<ModalSheetRoute> m_route;
  double m_sheetTop = 0;
  QuilmServices* m_services = nullptr;
  std::unique_ptr<ModalSheetDragController> m_controller;
  // A press is offered to every candidate child in turn: each event is observed once.
  struct Seen {
    QEvent::Type type = QEvent::None;
    quint64 timestamp = 0;
    int pointer = -1;
    QPointF position;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  Seen m_lastSeen;
  QMetaObject::Connection m_windowWidth;
  QMetaObject::Connection m_windowHeight;
};

class ModalSheetDragScopeAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(double displacement READ displacement NOTIFY displacementChanged)
  Q_PROPERTY(trevix::ModalSheetRoute* route READ route NOTIFY routeChanged)

 public:
  explicit ModalSheetDragScopeAttached(QObject* attachee);
  // 0 outside a sheet.
  double displacement() const;
  ModalSheetRoute* route() const;

 Q_SIGNALS:
  void displacementChanged();
  void routeChanged();

 protected:
  void resolve() override;

 private:
  QPointer<ModalSheetDragEffect> m_effect;
  QMetaObject::Connection m_routeChange;
};

// `ModalSheetDragScope.displacement` and `.route` read the nearest sheet around a view.
class ModalSheetDragScope : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Attached only")
  QML_ATTACHED(trevix::ModalSheetDragScopeAttached)

 public:
  static ModalSheetDragScopeAttached* qmlAttachedProperties(QObject* object);
};

}  // namespace trevix
