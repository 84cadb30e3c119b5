#pragma once

// The installed version of this application as the host registration reports it, read from the
// native update service. Owns nothing and is never disposed; runs on the engine's event loop.

#include "agents/host/agent_host_adapters.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace trevix {

class UpdateBridge;

class AgentVersionAdapter final : public AgentVersionAccess {
 public:
  explicit AgentVersionAdapter(std::shared_ptr<UpdateBridge> bridge)
      : m_bridge(std::move(bridge)) {}

  QCoro::Task<std::optional<AgentInstalledVersion>> read() override;

 private:
  std::shared_ptr<UpdateBridge> m_bridge;
};

}  // namespace trevix
