#pragma once

// A resident preview engine as the native side of this process starts one beside a main engine
// on an embedded backend server: its own client of that server as the main engine's user, and
// preferences of its own in memory.

#include "program_composition.h"
#include "resident_preview_engine.h"

#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "shell/startup/companion_gateway_backend_app.h"

#include <functional>
#include <memory>

namespace trevix::test {

inline std::shared_ptr<ResidentPreviewEngine> companionPreviewEngine(
    const ProgramComposition& composition, std::shared_ptr<EmbeddedBackendServer> server,
    std::function<std::shared_ptr<Backend>()> mainBackend) {
  Clock& clock = *composition.peers().clock;
  return composition.previewEngine(
      std::make_shared<CompanionGatewayBackendApp>(std::move(mainBackend),
                                                   [server, &clock](EmbeddedClientOptions options) {
                                                     return connectEmbeddedBackend(
                                                         server, clock, std::move(options));
                                                   }),
      EmbeddedPreferencesStore::create(":memory:"));
}

}  // namespace trevix::test
