/*
 * Plays the desktop's notification service on a private session bus, so that tests can see what
 * was posted and answer it. The constructor starts a dbus-daemon and keeps its address, serve()
 * connects there and takes the service's name, and from then on Notify records what clients post.
 * click() sends the signal for a chosen id back over the same connection. A failed start shows up
 * as an empty address, which makes serve() return false.
 */
#include "support/scripted_notification_service.h"

#include <QtCore/QDeadlineTimer>
#include <QtDBus/QDBusMessage>

namespace trevix::test {

namespace {

// Qt keeps connections under this name, so connecting and disconnecting have to use the same one.
constexpr const char* kScriptedConnection = "scripted-notification-service";
constexpr int kDaemonBoundMs = 30'000;

}  // namespace

ScriptedNotificationService::ScriptedNotificationService() {
  // "--print-address" writes the bus's address on its first line once it listens.
  m_daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
  if (!m_daemon.waitForStarted(kDaemonBoundMs)) return;
  QDeadlineTimer deadline(kDaemonBoundMs);
  // Output may arrive in pieces, so this waits for a whole line, in steps of 500 ms, and gives up
  // early if the daemon exits.
  while (!m_daemon.canReadLine() && !deadline.hasExpired() &&
         m_daemon.state() == QProcess::Running) {
    m_daemon.waitForReadyRead(500);
  }
  if (m_daemon.canReadLine()) m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
}

ScriptedNotificationService::~ScriptedNotificationService() {
  if (m_connection.isConnected()) {
    QDBusConnection::disconnectFromBus(QString::fromLatin1(kScriptedConnection));
  }
  // The daemon is asked to end first and killed if it does not; the last wait collects the killed
  // process.
  if (m_daemon.state() != QProcess::NotRunning) {
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(kDaemonBoundMs)) m_daemon.kill();
    m_daemon.waitForFinished(kDaemonBoundMs);
  }
}

bool ScriptedNotificationService::serve() {
  if (m_address.isEmpty()) return false;
  m_connection =
      QDBusConnection::connectToBus(m_address, QString::fromLatin1(kScriptedConnection));
  // The object is registered before the name, so a client that sees the service finds it
  // answering. ExportAllSlots publishes slots under their C++ names, which therefore have to match
  // the D-Bus methods.
  return m_connection.isConnected() &&
         m_connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                     QDBusConnection::ExportAllSlots) &&
         m_connection.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

void ScriptedNotificationService::click(uint id) {
  QDBusMessage signal = QDBusMessage::createSignal(
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
  signal << id << QStringLiteral("default");
  m_connection.send(signal);
}

QStringList ScriptedNotificationService::GetCapabilities() {
  return {QStringLiteral("actions"), QStringLiteral("body")};
}

uint ScriptedNotificationService::Notify(const QString& application, uint /*replacesId*/,
                                         const QString& /*icon*/, const QString& summary,
                                         const QString& body, const QStringList& actions,
                                         const QVariantMap& /*hints*/, int /*timeout*/) {
  // The replaced id is ignored: a replacement is recorded as a further entry with a new id.
  m_posted.push_back({.id = m_nextId,
                      .application = application,
                      .summary = summary,
                      .body = body,
                      .actions = actions});
  return m_nextId++;
}

void ScriptedNotificationService::CloseNotification(uint /*id*/) {}

}  // namespace trevix::test
