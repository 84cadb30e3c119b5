/*
 * Keeps a host's reachability entry in step with its connection. A listener on the connection
 * state leads to announce(), which launches publish() with a copy of the current target; stop()
 * takes that target away and writes the entry offline. Since the publisher may vanish during a
 * database call, the coroutines hold their own service pointer and target, and lock a weak guard
 * before touching members again.
 */
#include "gateway/host/rivu_host_presence_publisher.h"

#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_store.h"
#include "backend/api/realtime_database.h"
#include "backend/contract/backend_paths.h"
#include "base/async/launch.h"
#include "base/log.h"

#include <QtCore/qsystemdetection.h>

#include <utility>

namespace trevix {

RivuHostPresencePublisher::RivuHostPresencePublisher(std::shared_ptr<RealtimeDatabase> realtime,
                                                     DebugLog& log)
    : m_realtime(std::move(realtime)), m_log(log) {}

RivuHostPresencePublisher::~RivuHostPresencePublisher() = default;

std::shared_ptr<RivuHostPresencePublisher> RivuHostPresencePublisher::create(
    std::shared_ptr<RealtimeDatabase> realtime, DebugLog& log) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required,
  // because weak_from_this() yields an empty pointer without it.
  return std::shared_ptr<RivuHostPresencePublisher>(
      new RivuHostPresencePublisher(std::move(realtime), log));
}

std::string RivuHostPresencePublisher::entryPath(const std::string& accountId,
                                                 const std::string& hostId) {
  return contract::hostPresencePath(accountId, hostId);
}

Value RivuHostPresencePublisher::record(const std::string& accountId,
                                        const RivuHostLaunchIdentity& identity, bool online) {
  Value entry = Value::object();
  entry["hostId"] = identity.hostId();
  entry["accountId"] = accountId;
  entry["sessionId"] = identity.sessionId();
  entry["online"] = online;
  // The realtime database replaces this placeholder with its own clock when the write is carried
  // out. An armed offline entry therefore shows when the connection dropped, not when it was
  // armed.
  entry["changedAtMillis"] = Value{{".sv", "timestamp"}};
  return entry;
}

void RivuHostPresencePublisher::start(std::string accountId, RivuHostLaunchIdentity identity,
                                      ConnectedCallback onConnected, ErrorCallback onError) {
  if (m_disposed) return;
  // Must be worked out before m_target is replaced below, or the new target would be compared with
  // itself.
  const bool changed = !m_target || m_target->identity.sessionId() != identity.sessionId() ||
                       m_target->accountId != accountId;
  // The path is built first because the next line moves the account id and identity away.
  std::string path = entryPath(accountId, identity.hostId());
  m_target = Target{std::move(accountId), std::move(identity), std::move(path)};
  m_onConnected = std::move(onConnected);
  m_onError = std::move(onError);
  if (!m_subscription) {
    // A strong pointer here would form a cycle, with the publisher owning the subscription and its
    // handler owning the publisher.
    const std::weak_ptr<RivuHostPresencePublisher> weak = weak_from_this();
    RealtimeValueHandler onValue = [weak](const RealtimeSnapshot& snapshot) {
      auto self = WeakGuard<RivuHostPresencePublisher>(weak).lock();
      if (!self) return;
      const Value connected = toValue(snapshot.value());
      // A false value needs no action: the offline write armed on the server covers a lost
      // connection.
      if (connected.is_boolean() && connected.get<bool>()) self->announce();
    };
    ListenErrorHandler onListenError = [weak](const BackendError& error) {
      auto self = WeakGuard<RivuHostPresencePublisher>(weak).lock();
      if (!self) return;
      self->m_log.failure("Trevix Rivu lost track of " + thisMachine() + "'s reachability",
                          std::make_exception_ptr(error));
    };
    m_subscription = m_realtime->listenValue(RealtimeQuery(RealtimeReference(".info/connected")),
                                             std::move(onValue), std::move(onListenError));
  } else if (changed) {
    // The existing listener fires only when the connection state changes, so without this call a
    // new session would stay unannounced until the next reconnect.
    announce();
  }
}

void RivuHostPresencePublisher::announce() {
  if (!m_target) return;
  // The target is copied into the task, so a later start() or stop() can change m_target without
  // disturbing a write under way.
  launch(publish(*m_target), [](std::exception_ptr) {});
}

QCoro::Task<void> RivuHostPresencePublisher::publish(Target target) {
  const auto guard = WeakGuard<RivuHostPresencePublisher>(weak_from_this());
  std::shared_ptr<RealtimeDatabase> realtime = m_realtime;
  const RealtimeReference entry(target.path);
  std::exception_ptr failure;
  try {
    // Armed first: once the online entry is stored, a dropped connection always retires it.
    BackendValue offline = fromValue(record(target.accountId, target.identity, false));
    QCoro::Task<void> arming = realtime->onDisconnectSet(entry, std::move(offline));
    co_await std::move(arming);
    BackendValue online = fromValue(record(target.accountId, target.identity, true));
    QCoro::Task<void> writing = realtime->set(entry, std::move(online));
    co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  if (failure) {
    self->m_log.couldNot("publish " + thisMachine() + " as reachable", failure);
    if (self->m_onError) self->m_onError(failure);
    co_return;
  }
  // Reached only after both writes succeeded. The callback is the one from the latest start(),
  // which may have replaced the one set when this write began.
  if (self->m_onConnected) self->m_onConnected();
}

QCoro::Task<void> RivuHostPresencePublisher::stop() {
  // Listening ends before the entry is retired, so that no connection event can announce it again
  // meanwhile.
  if (m_subscription) {
    m_subscription->remove();
    m_subscription.reset();
  }
  if (!m_target) co_return;
  const auto guard = WeakGuard<RivuHostPresencePublisher>(weak_from_this());
  const Target target = std::move(*m_target);
  // Moving from an optional's value leaves the optional engaged, so it must be reset explicitly.
  // Doing so before the first suspension makes a second stop() return early.
  m_target.reset();
  std::shared_ptr<RealtimeDatabase> realtime = m_realtime;
  const RealtimeReference entry(target.path);
  std::exception_ptr failure;
  try {
    // Retired first, disarmed after: a refused retirement (a session already signed out) leaves
    // the armed write to retire the entry when the connection ends, never an entry online for
    // good.
    BackendValue offline = fromValue(record(target.accountId, target.identity, false));
    QCoro::Task<void> writing = realtime->set(entry, std::move(offline));
    co_await std::move(writing);
    QCoro::Task<void> disarming = realtime->onDisconnectCancel(entry);
    co_await std::move(disarming);
  } catch (...) {
    failure = std::current_exception();
  }
  // A retirement that dispose() started may end after the publisher and the engine whose log it
  // wrote to (a program quitting while the team's server still owes the answer): then it is not
  // logged.
  const auto self = guard.lock();
  if (self && failure) self->m_log.couldNot("retire " + thisMachine() + "'s presence", failure);
}

std::string RivuHostPresencePublisher::thisMachine() {
#ifdef Q_OS_MACOS
  return "this Mac";
#else
  return "this computer";
#endif
}

void RivuHostPresencePublisher::dispose() {
  if (m_disposed) return;
  // Set before stop() is launched, so that start() is refused from here on. Nobody awaits the
  // retirement; after its first suspension it relies on its locals and the guard.
  m_disposed = true;
  launch(stop(), [](std::exception_ptr) {});
}

}  // namespace trevix
