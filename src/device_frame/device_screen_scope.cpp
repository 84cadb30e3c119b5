/*
 * Gives QML items the screen values of the device they are drawn in. A scope holds the values of
 * its chosen profile, and an attached object takes them from the nearest scope if that is framed,
 * otherwise from the real window. Both cases pass through resolve(), which renews the connections
 * and ends in take().
 */
#include "device_frame/device_screen_scope.h"

#include "device_frame/trevix_device_profile.h"

#include <QtQuick/QQuickWindow>

namespace trevix {

DeviceScreenScope::DeviceScreenScope(QQuickItem* parent) : QQuickItem(parent) {}

void DeviceScreenScope::setProfileId(const QString& id) {
  if (id == m_profileId) return;
  m_profileId = id;
  const TrevixDeviceProfile* profile = TrevixDeviceProfile::find(id.toStdString());
  // Reset first, so an unknown id keeps nothing of the former profile; the signal below is still
  // sent.
  m_values = {};
  if (profile) {
    m_values = DeviceScreenValues{
        .screenSize = profile->logicalSize,
        .pixelRatio = profile->pixelRatio,
        .padding = profile->safeArea,
        .viewPadding = profile->safeArea,
        .keyboardInsets = {},
        .systemGestureInsets = {0, 0, 0, kDeviceSystemGestureBottom},
        .framed = true};
  }
  Q_EMIT environmentChanged();
}

DeviceScreenAttached* DeviceScreenScope::qmlAttachedProperties(QObject* object) {
  return new DeviceScreenAttached(object);
}

DeviceScreenAttached::DeviceScreenAttached(QObject* attachee) : ScopeAttached(attachee) {
  start();
}

void DeviceScreenAttached::resolve() {
  // resolve() runs again on scope and window changes, so without this the handlers would pile up
  // and keep following a former window.
  for (const QMetaObject::Connection& connection : m_windowConnections) disconnect(connection);
  m_windowConnections.clear();
  auto* scope = nearestScope<DeviceScreenScope>(attachee());
  if (scope && scope->values().framed) {
    watch(scope, connect(scope, &DeviceScreenScope::environmentChanged, this, [this] { resolve(); }));
    take(scope->values());
    return;
  }
  // An unframed scope is still watched, so the values switch over once it gets a profile.
  watch(scope, scope ? connect(scope, &DeviceScreenScope::environmentChanged, this,
                               [this] { resolve(); })
                     : QMetaObject::Connection());
  // Outside a frame: the real window, followed as it changes.
  if (auto* item = qobject_cast<QQuickItem*>(attachee())) {
    // An item may have no window yet; this runs resolve() again when it enters one or moves to
    // another.
    m_windowConnections.push_back(
        connect(item, &QQuickItem::windowChanged, this, [this] { resolve(); }));
    if (QQuickWindow* window = item->window()) {
      const auto follow = [this] { take(windowValues()); };
      m_windowConnections.push_back(connect(window, &QWindow::widthChanged, this, follow));
      m_windowConnections.push_back(connect(window, &QWindow::heightChanged, this, follow));
    }
  }
  take(windowValues());
}

DeviceScreenValues DeviceScreenAttached::windowValues() const {
  DeviceScreenValues values;
  const auto* item = qobject_cast<const QQuickItem*>(attachee());
  if (const QQuickWindow* window = item ? item->window() : nullptr) {
    values.screenSize = QSizeF(window->size());
    values.pixelRatio = window->effectiveDevicePixelRatio();
  }
  return values;
}

void DeviceScreenAttached::take(const DeviceScreenValues& values) {
  // Equal values stop here, so repeated resolving does not wake QML bindings for nothing.
  if (values == m_values) return;
  m_values = values;
  Q_EMIT changed();
}

}  // namespace trevix
