#pragma once

// The gateways of one engine's view tree, looked up by their interface type. Each is made when
// it is first asked for and then lives as long as the scope; the sign-in gateway and the
// workspace gateway are disposed with it, the others only dropped. The owner of the tree's root
// makes the scope after the backend's start-up and keeps it for the tree's life.
//
// Lifetime: owned by the root of the view tree; gateways handed out are shared and may outlive
// it (a disposed one refuses further work as its own header says). Not thread-safe: it lives on
// the engine's event loop.

#include "base/async/stream.h"
#include "base/error.h"

#include <QtCore/qnamespace.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace trevix {

class Backend;
class Clock;
class DebugLog;
class PreferencesStore;
class RivuHostInstallIdentityStore;
class RivuReadTelemetry;
struct RivuProjectConversationRegistries;

struct GatewayScopeServices {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<RivuReadTelemetry> telemetry;
  // The engine's registries of conversation streams and pending opens; made here when absent.
  std::shared_ptr<RivuProjectConversationRegistries> conversationRegistries{};
  // Needed only by the host gateway.
  std::shared_ptr<RivuHostInstallIdentityStore> hostIdentityStore{};
  std::shared_ptr<PreferencesStore> preferences{};
  std::shared_ptr<DebugLog> log{};
  // The application's state changes, which resume the proposal outbox; none in some hosts.
  std::optional<Stream<Qt::ApplicationState>> applicationStates{};
};

class GatewayScope {
 public:
  // Provides every gateway that exists in this application; the clock must outlive the scope
  // and every gateway it made.
  GatewayScope(GatewayScopeServices services, Clock& clock);
  ~GatewayScope();
  GatewayScope(const GatewayScope&) = delete;
  GatewayScope& operator=(const GatewayScope&) = delete;

  // The gateway provided for `Interface`, made on first use. Throws Error "gateway_not_provided"
  // when the scope has none.
  template <typename Interface>
  std::shared_ptr<Interface> get() {
    return std::static_pointer_cast<Interface>(instance(typeid(Interface)));
  }

  // Provides `Interface` through `factory`, replacing what was provided before; gateways already
  // made from the earlier one keep it. `dispose`, when given, runs when the scope goes.
  template <typename Interface>
  void provide(std::function<std::shared_ptr<Interface>(GatewayScope&)> factory,
               std::function<void(Interface&)> dispose = {}) {
    Entry entry;
    entry.factory = [factory = std::move(factory)](GatewayScope& scope) {
      return std::static_pointer_cast<void>(factory(scope));
    };
    if (dispose) {
      entry.dispose = [dispose = std::move(dispose)](const std::shared_ptr<void>& made) {
        dispose(*std::static_pointer_cast<Interface>(made));
      };
    }
    m_entries.insert_or_assign(std::type_index(typeid(Interface)), std::move(entry));
  }

  template <typename Interface>
  bool isMade() const {
    const auto it = m_entries.find(std::type_index(typeid(Interface)));
    return it != m_entries.end() && it->second.made != nullptr;
  }

  Clock& clock() const { return m_clock; }
  const GatewayScopeServices& services() const { return m_services; }

 private:
  struct Entry {
    std::function<std::shared_ptr<void>(GatewayScope&)> factory;
    std::function<void(const std::shared_ptr<void>&)> dispose;
    std::shared_ptr<void> made;
  };

  std::shared_ptr<void> instance(const std::type_info& type);
  void provideApplicationGateways();

  GatewayScopeServices m_services;
  Clock& m_clock;
  std::map<std::type_index, Entry> m_entries;
  // What was made with a dispose step, in the order it was made.
  std::vector<std::pair<std::shared_ptr<void>, std::function<void(const std::shared_ptr<void>&)>>>
      m_disposals;
};

}  // namespace trevix
