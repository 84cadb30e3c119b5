#pragma once

// The program's preview engines: each resident preview gets the composition's engine, with its
// own client of the main engine's backend and preferences of its own in memory.
//
// Lifetime: owned by the resident preview service; the composition must outlive it and every
// engine it made.

#include "resident/resident_preview_engine_host.h"

#include <functional>
#include <memory>

namespace trevix {

class GatewayBackendApp;
class ProgramComposition;

class ComposedPreviewEngines final : public ResidentPreviewEngineHost {
 public:
  // A new client of the main engine's backend for each engine; none gives engines without one.
  using BackendFactory = std::function<std::shared_ptr<GatewayBackendApp>()>;

  ComposedPreviewEngines(const ProgramComposition& composition, BackendFactory backend);

  std::unique_ptr<ResidentPreviewEngineInstance> makeEngine(const std::string& name) override;

 private:
  const ProgramComposition& m_composition;
  BackendFactory m_backend;
};

}  // namespace trevix
