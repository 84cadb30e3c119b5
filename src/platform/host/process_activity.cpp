/*
 * Holds a logind inhibitor lock as an open descriptor, requested by an asynchronous D-Bus call and
 * released by closing it. The request, the reply's callback and the release meet in one shared
 * state, whose wanted flag tells a late reply whether its lock is still needed. The callback
 * refers to that state weakly, so it can run after the inhibitor is gone.
 */
#include "platform/host/process_activity.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusUnixFileDescriptor>

#include <unistd.h>

namespace trevix {

struct LogindIdleInhibitor::State {
  bool wanted = false;
  int descriptor = -1;
  QDBusPendingCallWatcher* pending = nullptr;

  // The reset to -1 makes a second close harmless: the old number could by then belong to another
  // open file.
  void close() {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
  }
};

LogindIdleInhibitor::LogindIdleInhibitor() : m_state(std::make_shared<State>()) {}

LogindIdleInhibitor::~LogindIdleInhibitor() {
  end();
}

void LogindIdleInhibitor::begin(std::string reason) {
  if (m_state->wanted) return;
  // Set before the bus is checked, so after a missing bus further calls return early until end()
  // clears it.
  m_state->wanted = true;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QStringLiteral("idle:sleep") << QStringLiteral("Trevix Rivu")
       << QString::fromStdString(reason) << QStringLiteral("block");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  m_state->pending = watcher;
  const std::weak_ptr<State> weak = m_state;
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [weak](QDBusPendingCallWatcher* finished) {
                     finished->deleteLater();
                     const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                     const auto state = weak.lock();
                     if (state) state->pending = nullptr;
                     // No logind, or it refused: the machine may sleep, nothing else changes.
                     if (reply.isError() || !reply.value().isValid()) return;
                     // The reply's descriptor closes with it; keep a duplicate of our own.
                     const int held = ::dup(reply.value().fileDescriptor());
                     // The activity ended before the grant came, so nothing else would ever close
                     // this duplicate.
                     if (!state || !state->wanted) {
                       if (held >= 0) ::close(held);
                       return;
                     }
                     state->descriptor = held;
                   });
}

void LogindIdleInhibitor::end() {
  m_state->wanted = false;
  m_state->close();
  if (m_state->pending) {
    // The reply is dropped unread; its lock, if granted, closes with the reply.
    m_state->pending->deleteLater();
    m_state->pending = nullptr;
  }
}

bool LogindIdleInhibitor::isHeld() const {
  // False between the request and the grant, and also when the duplication failed, which leaves
  // -1.
  return m_state->descriptor >= 0;
}

}  // namespace trevix
