#pragma once

// The client side of the embedded realtime tree, one per engine: a connection to the server (the
// one its armed writes belong to), its listeners, each with a server watch and the last view it
// delivered, and the connection state at ".info/connected". Runs on the event loop. Listeners see
// a write once the server applied it (no local prediction). A write held while offline belongs to
// the user who made it: after a switch of user it fails "unauthenticated" unsent.
//
// Persistence: the switch is kept and reported, and nothing of the tree goes to disk either way.
// What the application keeps in the tree is live state (presence, turn runtime): a value cached
// from an earlier run would show a stale state as current, and a write held from an earlier run
// would overwrite newer state when sent.
//
// Over a transport whose link can drop, a drop turns ".info/connected" false and takes the
// connection with it (the server runs its armed writes, which are not armed again); listeners go
// on once the link is back, a new connection follows and ".info/connected" turns true again.
// Writes made while away wait in memory and go out in order; a set or an update cut off by the
// drop goes again.
//
// Lifetime: owned through std::shared_ptr by the Backend. Connecting, which nobody awaits, keeps a
// WeakGuard; tasks that callers await fail "cancelled" when the client goes first. Destroying it
// drops its connection, which runs its armed writes on the server.

#include "backend/api/realtime_database.h"
#include "base/async/future.h"
#include "base/async/launch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace trevix {

class RealtimeTransport;
struct RealtimeView;

class EmbeddedRealtimeDatabase final
    : public RealtimeDatabase,
      public std::enable_shared_from_this<EmbeddedRealtimeDatabase> {
 public:
  // Starts connecting at once (the connection state turns true one event later or so).
  static std::shared_ptr<EmbeddedRealtimeDatabase> create(
      std::shared_ptr<RealtimeTransport> transport);
  ~EmbeddedRealtimeDatabase() override;

  // The user the server checks access against; listeners restart under the new user, and writes
  // held for the previous one fail.
  void setSignedInUser(std::optional<std::string> uid);

  void setPersistenceEnabled(bool enabled) override;
  bool isPersistenceEnabled() const override { return m_persistenceEnabled; }
  const std::optional<std::string>& signedInUser() const { return m_uid; }
  // The session token its calls carry, from which the server resolves the user; set it before
  // the user it names.
  void setSessionToken(std::optional<std::string> session) { m_session = std::move(session); }

  // Going offline drops the connection (the server runs its armed writes), pauses listeners and
  // holds writes; back online, the client reconnects, listeners catch up with what changed, and
  // held writes are sent in order.
  void setOnline(bool online);
  bool isOnline() const { return m_online; }
  bool isConnected() const { return m_connection != 0; }

  QCoro::Task<RealtimeSnapshot> get(RealtimeQuery query) override;
  std::unique_ptr<ListenerRegistration> listenValue(RealtimeQuery query,
                                                    RealtimeValueHandler onValue,
                                                    ListenErrorHandler onError) override;
  std::unique_ptr<ListenerRegistration> listenChildren(RealtimeQuery query,
                                                       RealtimeChildHandler onChild,
                                                       ListenErrorHandler onError) override;
  QCoro::Task<void> set(RealtimeReference reference, BackendValue value) override;
  QCoro::Task<void> update(RealtimeReference reference, RealtimeUpdates updates) override;
  QCoro::Task<bool> compareAndSet(RealtimeReference reference, BackendValue expected,
                                  BackendValue value) override;
  QCoro::Task<void> onDisconnectSet(RealtimeReference reference, BackendValue value) override;
  QCoro::Task<void> onDisconnectCancel(RealtimeReference reference) override;

  void removeListener(std::int64_t id);

 private:
  struct Listener;

  explicit EmbeddedRealtimeDatabase(std::shared_ptr<RealtimeTransport> transport);

  void startConnecting();
  QCoro::Task<void> runConnect(std::int64_t generation);
  void onConnected(std::int64_t connection);
  void dropConnection();
  void onLinkChanged(bool connected);
  // What a call to the server needs, read at the moment the client is connected.
  struct ConnectedCall {
    std::shared_ptr<RealtimeTransport> transport;
    std::int64_t connection = 0;
    std::optional<std::string> uid;
    std::optional<std::string> session;
    std::int64_t userEpoch = 0;
  };
  // Completes once connected; fails "cancelled" when the client is gone.
  QCoro::Task<ConnectedCall> whenConnected();
  // As whenConnected, for a write made under `userEpoch`: fails "unauthenticated" when the user
  // changed meanwhile.
  QCoro::Task<ConnectedCall> whenConnectedFor(std::int64_t userEpoch);
  QCoro::Task<void> writeAcrossDrops(std::int64_t userEpoch,
                                     std::function<QCoro::Task<void>(ConnectedCall)> write);
  void startUsing() { m_used = true; }
  std::unique_ptr<ListenerRegistration> addListener(std::unique_ptr<Listener> listener);
  void startWatch(std::int64_t id, Listener& listener);
  void stopWatch(Listener& listener);
  void announceConnection();
  void deliver(std::int64_t id, RealtimeView view);
  void fail(std::int64_t id, const BackendError& error);

  std::shared_ptr<RealtimeTransport> m_transport;
  std::unique_ptr<QObject> m_context;
  std::optional<std::string> m_uid;
  std::optional<std::string> m_session;
  // Counts the changes of user, so that a write knows whose it is (A, B, then A again included).
  std::int64_t m_userEpoch = 0;
  bool m_persistenceEnabled = false;
  bool m_used = false;
  bool m_online = true;
  std::int64_t m_connection = 0;
  bool m_connecting = false;
  std::int64_t m_generation = 0;
  // Pending while not connected; writes wait on it in order.
  std::optional<Completer<void>> m_gate;
  std::map<std::int64_t, std::unique_ptr<Listener>> m_listeners;
  std::int64_t m_nextListenerId = 1;
};

}  // namespace trevix
