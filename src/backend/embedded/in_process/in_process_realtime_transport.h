#pragma once

// The in-process realtime transport: the client side calls the server on the same event loop,
// each call one posted event later.
//
// Lifetime: owned by its client; it keeps the server alive. A call in flight holds the transport's
// state and completes; destroying the transport stops its deliveries and drops its open
// connections (running their armed writes).

#include "backend/embedded/shared/realtime_transport.h"

#include <memory>

namespace trevix {

class ClientConnection;
class EmbeddedAuthServer;
class EmbeddedRealtimeServer;

class InProcessRealtimeTransport final : public RealtimeTransport {
 public:
  // `auth` resolves the sessions that calls carry; `connection` names the client's connection
  // to the rules (see InProcessServiceTransport), none a connection of its own.
  InProcessRealtimeTransport(std::shared_ptr<EmbeddedRealtimeServer> server,
                             std::shared_ptr<EmbeddedAuthServer> auth,
                             std::shared_ptr<const ClientConnection> connection = nullptr);
  ~InProcessRealtimeTransport() override;

  QCoro::Task<std::int64_t> connect() override;
  void disconnect(std::int64_t connection) override;
  QCoro::Task<RealtimeView> get(RealtimeQuery query, SessionToken session) override;
  QCoro::Task<void> set(RealtimeReference reference, BackendValue value,
                        SessionToken session) override;
  QCoro::Task<void> update(RealtimeReference reference, RealtimeUpdates updates,
                           SessionToken session) override;
  QCoro::Task<bool> compareAndSet(RealtimeReference reference, BackendValue expected,
                                  BackendValue value, SessionToken session) override;
  QCoro::Task<void> onDisconnectSet(std::int64_t connection, RealtimeReference reference,
                                    BackendValue value, SessionToken session) override;
  QCoro::Task<void> onDisconnectCancel(std::int64_t connection,
                                       RealtimeReference reference) override;
  std::int64_t watch(RealtimeQuery query, SessionToken session,
                     std::function<void(RealtimeView)> onUpdate,
                     std::function<void(const BackendError&)> onError) override;
  void unwatch(std::int64_t id) override;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace trevix
