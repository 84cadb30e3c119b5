#pragma once

// A scripted freedesktop notification service on a private session bus of its own: the test
// starts `dbus-daemon --session` for the bus, and this service answers on it as a desktop's
// notification daemon does (capabilities, Notify with ids from 7 on, CloseNotification), noting
// what it was asked, and clicks a notification on demand (the "default" action). Without
// dbus-daemon on this machine there is no bus (`address()` is empty).
//
// Lifetime: one per test; it ends the daemon when it goes. Runs on the test's event loop.

#include <QtCore/QObject>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusConnection>

#include <vector>

namespace trevix::test {

class ScriptedNotificationService final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Posted {
    uint id = 0;
    QString application;
    QString summary;
    QString body;
    QStringList actions;
  };

  ScriptedNotificationService();
  ~ScriptedNotificationService() override;

  // The bus's address, empty when no bus could be started.
  const QString& address() const { return m_address; }
  // Answers as the desktop's service from then on.
  bool serve();
  // The user clicks the notification `id`.
  void click(uint id);

  const std::vector<Posted>& posted() const { return m_posted; }

 public Q_SLOTS:
  QStringList GetCapabilities();
  uint Notify(const QString& application, uint replacesId, const QString& icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int timeout);
  void CloseNotification(uint id);

 private:
  QProcess m_daemon;
  QString m_address;
  QDBusConnection m_connection{QString()};
  uint m_nextId = 7;
  std::vector<Posted> m_posted;
};

}  // namespace trevix::test
