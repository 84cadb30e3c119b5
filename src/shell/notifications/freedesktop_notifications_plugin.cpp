/*
 * Posts desktop notifications over D-Bus and turns clicks on them back into the payloads they were
 * posted with. initialize() checks that the service answers, stores the click handler and
 * subscribes to the service's signals; post() sends Notify and files the payload under the id in
 * the reply. A later ActionInvoked signal passes through the Bus object to invoked(), which looks
 * up that id, and NotificationClosed drops the entry. Members are reached after a wait only
 * through a weak guard, so the plug-in may be destroyed while a reply is pending.
 */
#include "shell/notifications/freedesktop_notifications_plugin.h"

#include "shell/notifications/freedesktop_notifications_plugin_p.h"

#include "base/async/launch.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <qcoro/qcorodbuspendingcall.h>

#include <utility>
#include <vector>

namespace trevix {

using FreedesktopBus = FreedesktopNotificationsPlugin::Bus;

FreedesktopBus::Bus(FreedesktopNotificationsPlugin& owner, QDBusConnection connection,
                    QString name)
    : m_owner(owner), m_connection(std::move(connection)), m_name(std::move(name)) {}

// Receivers are removed first, while the connection is still open. An empty name marks the shared
// session bus, which must stay open for other users in the process.
FreedesktopBus::~Bus() {
  if (m_subscribed) {
    for (const auto& [signal, slot] : signalSlots()) {
      m_connection.disconnect(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                              QString::fromLatin1(kInterface), QString::fromLatin1(signal), this,
                              slot);
    }
  }
  if (!m_name.isEmpty()) QDBusConnection::disconnectFromBus(m_name);
}

// Pairs of D-Bus signal name and Qt slot, used both to connect and to disconnect so that the two
// match. SLOT() is matched as text at run time: its argument types must agree with the slot
// declarations and the signals' D-Bus types.
std::vector<std::pair<const char*, const char*>> FreedesktopBus::signalSlots() {
  return {{"ActionInvoked", SLOT(onActionInvoked(uint, QString))},
          {"NotificationClosed", SLOT(onNotificationClosed(uint, uint))}};
}

void FreedesktopBus::subscribe() {
  if (m_subscribed || !m_connection.isConnected()) return;
  m_subscribed = true;
  for (const auto& [signal, slot] : signalSlots()) {
    m_connection.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                         QString::fromLatin1(kInterface), QString::fromLatin1(signal), this, slot);
  }
}

QDBusPendingCall FreedesktopBus::call(const QString& method, const QVariantList& arguments) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                     QString::fromLatin1(kInterface), method);
  message.setArguments(arguments);
  // Does not block. After 5000 ms without a reply an error message takes its place, which callers
  // see as a type other than ReplyMessage.
  return m_connection.asyncCall(message, static_cast<int>(kCallTimeout.count()));
}

void FreedesktopBus::onActionInvoked(uint id, const QString& action) {
  m_owner.invoked(id, action.toStdString());
}

void FreedesktopBus::onNotificationClosed(uint id, uint /*reason*/) {
  m_owner.closed(id);
}

std::shared_ptr<FreedesktopNotificationsPlugin> FreedesktopNotificationsPlugin::create(
    std::string applicationName, std::optional<std::string> busAddress) {
  return std::shared_ptr<FreedesktopNotificationsPlugin>(
      new FreedesktopNotificationsPlugin(std::move(applicationName), std::move(busAddress)));
}

FreedesktopNotificationsPlugin::FreedesktopNotificationsPlugin(
    std::string applicationName, std::optional<std::string> busAddress)
    : m_applicationName(std::move(applicationName)) {
  if (busAddress) {
    // A connection of its own: named after this object, unique in the process.
    const QString name = QStringLiteral("trevix-notifications-%1")
                             .arg(reinterpret_cast<quintptr>(this), 0, 16);
    // The name goes to Qt and to Bus, whose destructor closes the connection by it. An object at
    // 0x7f10 gives "trevix-notifications-7f10".
    m_bus = std::make_unique<Bus>(
        *this, QDBusConnection::connectToBus(QString::fromStdString(*busAddress), name), name);
  } else {
    m_bus = std::make_unique<Bus>(*this, QDBusConnection::sessionBus(), QString());
  }
}

// Defined here, where Bus is a complete type, as destroying the unique_ptr requires.
FreedesktopNotificationsPlugin::~FreedesktopNotificationsPlugin() = default;

bool FreedesktopNotificationsPlugin::hasBus() const {
  return m_bus->connection().isConnected();
}

QCoro::Task<bool> FreedesktopNotificationsPlugin::serviceAnswers() {
  if (!hasBus()) co_return false;
  const auto guard = weakGuard(this);
  const QDBusPendingCall pending = m_bus->call(QStringLiteral("GetCapabilities"), {});
  const QDBusMessage reply = co_await pending;
  // The kind of reply counts, not the capabilities listed in it; an error or a timeout gives
  // false.
  co_return guard.lock() && reply.type() == QDBusMessage::ReplyMessage;
}

QCoro::Task<std::optional<bool>> FreedesktopNotificationsPlugin::initialize(
    ClickHandler onClicked) {
  const auto guard = weakGuard(this);
  const bool answers = co_await serviceAnswers();
  const auto self = guard.lock();
  if (!self || !answers) co_return std::nullopt;
  // The handler is in place before signals can arrive. A repeated call replaces the handler and
  // keeps the one subscription.
  self->m_onClicked = std::move(onClicked);
  self->m_bus->subscribe();
  co_return true;
}

QCoro::Task<std::optional<LocalNotificationsPlugin::LaunchDetails>>
FreedesktopNotificationsPlugin::launchDetails() {
  // A click on a notification never starts this program: its notifications live as long as it.
  co_return LaunchDetails{.launchedByNotification = false, .payload = std::nullopt};
}

QCoro::Task<std::optional<bool>> FreedesktopNotificationsPlugin::requestPermissions() {
  // The service asks nothing of the user: where it answers, notifications are allowed.
  if (!co_await serviceAnswers()) co_return std::nullopt;
  co_return true;
}

QCoro::Task<std::optional<LocalNotificationsPlugin::Permissions>>
FreedesktopNotificationsPlugin::checkPermissions() {
  if (!co_await serviceAnswers()) co_return std::nullopt;
  co_return Permissions{.enabled = true, .provisional = false};
}

// In Notify, a replaces_id of 0 asks for a new notification and an expire_timeout of -1 leaves the
// display time to the service. 0U keeps the argument unsigned, as the interface demands. The
// action list alternates key and label.
QCoro::Task<std::optional<std::uint32_t>> FreedesktopNotificationsPlugin::post(
    std::string title, std::string body, std::string payload) {
  if (!hasBus()) co_return std::nullopt;
  const auto guard = weakGuard(this);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
  const QDBusPendingCall pending =
      m_bus->call(QStringLiteral("Notify"),
                  {QString::fromStdString(m_applicationName), 0U, QString(),
                   QString::fromStdString(title), QString::fromStdString(body),
                   QStringList{QString::fromLatin1(kDefaultAction), QStringLiteral("Open")},
                   QVariantMap(), -1});
  const QDBusMessage reply = co_await pending;
  const auto self = guard.lock();
  if (!self || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    co_return std::nullopt;
  }
  const auto id = static_cast<std::uint32_t>(reply.arguments().constFirst().toUInt());
  // Filed only now, because the service chooses the id and names it in its reply.
  self->m_payloads[id] = std::move(payload);
  co_return id;
}

void FreedesktopNotificationsPlugin::invoked(std::uint32_t id, const std::string& action) {
  const auto found = m_payloads.find(id);
  // Only this plug-in's own notifications, and only their click.
  if (found == m_payloads.end() || action != kDefaultAction) return;
  // A copy, so the payload does not depend on the map entry while the handler runs. The entry
  // stays until closed(), so a further click still finds it.
  const std::string payload = found->second;
  if (m_onClicked) m_onClicked(payload);
}

void FreedesktopNotificationsPlugin::closed(std::uint32_t id) {
  m_payloads.erase(id);
}

}  // namespace trevix

