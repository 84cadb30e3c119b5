#pragma once

// Publishes whether this Mac is reachable: on each connection to the realtime tree it arms the
// server-side write of an offline entry for the moment the connection drops, then writes the
// online entry at <root>/host_presence/{accountId}/{hostId}. Owned by the agent host
// coordinator; runs on the engine's event loop. Failures are logged and reported to the error
// callback, never thrown.
//
// Lifetime: held by std::shared_ptr. Its coroutines keep a WeakGuard and end quietly once the
// publisher is gone or disposed; a disposed publisher never calls back. The connection-state
// subscription ends with stop(), dispose() or the publisher. The realtime service must outlive
// it; the debug log too.

#include "base/value.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class DebugLog;
class ListenerRegistration;
class RealtimeDatabase;

class RivuHostPresencePublisher : public std::enable_shared_from_this<RivuHostPresencePublisher> {
 public:
  using ConnectedCallback = std::function<void()>;
  using ErrorCallback = std::function<void(std::exception_ptr)>;

  static std::shared_ptr<RivuHostPresencePublisher> create(
      std::shared_ptr<RealtimeDatabase> realtime, DebugLog& log);
  ~RivuHostPresencePublisher();

  // Begins publishing, or re-targets: a new session or account is announced at once over the
  // existing subscription; the same target waits for the next connection.
  void start(std::string accountId, RivuHostLaunchIdentity identity, ConnectedCallback onConnected,
             ErrorCallback onError);
  // Stops listening and retires the entry (offline). Never fails.
  QCoro::Task<void> stop();
  // Stopped for good: later starts are ignored.
  void dispose();
  bool isDisposed() const { return m_disposed; }

  // The entry: hostId, accountId, sessionId, online and the server's time of the change.
  static Value record(const std::string& accountId, const RivuHostLaunchIdentity& identity,
                      bool online);
  static std::string entryPath(const std::string& accountId, const std::string& hostId);
  // How the log names the machine: "this Mac" on a Mac, "this computer" elsewhere.
  static std::string thisMachine();

 private:
  struct Target {
    std::string accountId;
    RivuHostLaunchIdentity identity;
    std::string path;
  };

  RivuHostPresencePublisher(std::shared_ptr<RealtimeDatabase> realtime, DebugLog& log);
  void announce();
  QCoro::Task<void> publish(Target target);

  std::shared_ptr<RealtimeDatabase> m_realtime;
  DebugLog& m_log;
  std::unique_ptr<ListenerRegistration> m_subscription;
  std::optional<Target> m_target;
  ConnectedCallback m_onConnected;
  ErrorCallback m_onError;
  bool m_disposed = false;
};

}  // namespace trevix
