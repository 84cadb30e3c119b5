/*
 * Opens bottom sheets over a navigator and dismisses them. Opening picks the navigator, creates
 * the popup with its route among the initial properties, then hands ownership on: the popup owns
 * the route and the navigator owns the popup. Dismissing relies on that tree, finding the routes
 * as descendants of the window's content item.
 */
#include "quilm/sheet/modal_sheet.h"

#include "base/async/future.h"
#include "base/error.h"
#include "quilm/scope/app_route_boundary.h"
#include "quilm/scope/scope_attached.h"
#include "quilm/sheet/modal_sheet_route.h"

#include <QtCore/QPointer>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <memory>

namespace trevix {

namespace {

const QUrl kPopupSource(QStringLiteral("qrc:/qt/qml/Quilm/ModalSheetPopup.qml"));

bool isNavigator(const QQuickItem* item) {
  // Matched by class name, which also accepts subclasses and needs no private Qt header.
  return item->inherits("QQuickStackView");
}

[[noreturn]] void refuse(const QString& why) {
  throw Error("invalid-argument", why.toStdString());
}

}  // namespace

QQuickItem* ModalSheet::navigatorFor(QQuickItem* context, bool useRootNavigator) {
  if (!context) return nullptr;
  const bool root = useRootNavigator && nearestScope<AppRouteBoundary>(context) == nullptr;
  QQuickItem* found = nullptr;
  // The scope chain, so a sheet opened from inside another sheet finds the navigator below it.
  for (QObject* object = context; object; object = scopeParent(object)) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !isNavigator(item)) continue;
    found = item;
    // Without this break the walk goes on and overwrites the result, so the outermost navigator
    // wins.
    if (!root) break;
  }
  if (found) return found;
  return context->window() ? context->window()->contentItem() : nullptr;
}

void ModalSheet::dismissAll(QQuickItem* context) {
  QQuickWindow* window = context ? context->window() : nullptr;
  if (!window) return;
  // A pop's callbacks may take other sheets with them: each route is looked at as it is then.
  QList<QPointer<ModalSheetRoute>> routes;
  for (ModalSheetRoute* route : window->contentItem()->findChildren<ModalSheetRoute*>()) {
    routes.append(route);
  }
  for (auto at = routes.crbegin(); at != routes.crend(); ++at) {
    // Null when an earlier pop in this loop has destroyed the route.
    if (*at) (*at)->pop();
  }
}

ModalSheetRoute* ModalSheet::open(QQuickItem* context, QQmlComponent* builder,
                                  ModalSheetOptions options) {
  if (!context || !builder) refuse(QStringLiteral("A sheet needs a place and a builder."));
  QQmlEngine* engine = qmlEngine(context);
  // An item that was not created by QML may have no engine of its own; the builder's serves then.
  if (!engine) engine = builder->engine();
  QQuickItem* navigator = navigatorFor(context, options.useRootNavigator);
  if (!engine || !navigator) refuse(QStringLiteral("A sheet needs a shown window."));

  QQmlComponent component(engine, kPopupSource);
  // Declared before the popup, so that when a refusal below throws, the popup is destroyed first
  // and the route it points to is still there.
  auto route = std::make_unique<ModalSheetRoute>(options.barrierColor);
  const QVariantMap properties{
      {QStringLiteral("parent"), QVariant::fromValue(navigator)},
      {QStringLiteral("context"), QVariant::fromValue(context)},
      {QStringLiteral("route"), QVariant::fromValue(route.get())},
      {QStringLiteral("builder"), QVariant::fromValue(builder)},
      {QStringLiteral("contentProperties"), options.properties},
      {QStringLiteral("maximumHeightFraction"), options.maximumHeightFraction},
  };
  std::unique_ptr<QObject> popup(component.createWithInitialProperties(properties));
  if (!popup) refuse(component.errorString());
  // The content must exist as soon as the popup is created; a null one is reported with the
  // builder's errors.
  if (!popup->property("content").value<QObject*>()) {
    refuse(QStringLiteral("The sheet's builder made nothing: ") + builder->errorString());
  }
  route->setParent(popup.get());
  // The navigator owns the sheet; the sheet goes once it has closed.
  popup->setParent(navigator);
  // Deleted later rather than at once, because the popup is still emitting its own signal here.
  QObject::connect(popup.get(), SIGNAL(closed()), popup.get(), SLOT(deleteLater()));
  QMetaObject::invokeMethod(popup.get(), "open");
  // Both objects now have QObject parents that delete them, so the smart pointers must let go or
  // they would be deleted twice.
  popup.release();
  return route.release();
}

QCoro::Task<std::optional<QVariant>> ModalSheet::show(QQuickItem* context, QQmlComponent* builder,
                                                      ModalSheetOptions options) {
  // Only the future is kept across the wait, as the route may be gone on resuming. An error thrown
  // by open reaches the caller when it awaits the task.
  const Future<std::optional<QVariant>> result =
      open(context, builder, std::move(options))->result();
  co_return co_await result;
}

}  // namespace trevix
