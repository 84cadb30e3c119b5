#pragma once

// The plug-in's own connection to the bus and the receiver of the notification service's two
// signals (a click on an action, a closed notification). A connection made for the plug-in is
// private to it and closed with it; the session bus is shared and only its receivers go.

#include "shell/notifications/freedesktop_notifications_plugin.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusPendingCall>

#include <utility>
#include <vector>

namespace trevix {

class FreedesktopNotificationsPlugin::Bus final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kInterface = "org.freedesktop.Notifications";

  // `name` is the private connection's, empty for the shared session bus.
  Bus(FreedesktopNotificationsPlugin& owner, QDBusConnection connection, QString name);
  ~Bus() override;

  QDBusConnection& connection() { return m_connection; }
  // Receives the service's signals from then on.
  void subscribe();
  // A call of the service, bounded by kCallTimeout.
  QDBusPendingCall call(const QString& method, const QVariantList& arguments);

 private Q_SLOTS:
  void onActionInvoked(uint id, const QString& action);
  void onNotificationClosed(uint id, uint reason);

 private:
  static std::vector<std::pair<const char*, const char*>> signalSlots();

  FreedesktopNotificationsPlugin& m_owner;
  QDBusConnection m_connection;
  QString m_name;
  bool m_subscribed = false;
};

}  // namespace trevix
