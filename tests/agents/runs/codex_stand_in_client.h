#pragma once

// The Codex stand-in as a run's agent client: it plays `scenario`, written to "scenario.json" in
// `folder`, and logs what it receives to "stand-in.log" there. The test program defines
// TREVIX_CODEX_STAND_IN.

#include "agents/runtimes/codex/codex_app_server_client.h"
#include "base/value.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <memory>

namespace trevix::test {

inline std::shared_ptr<CodexAppServerClient> codexStandInClient(
    Clock& clock, RivuParentWatchedProcess& processes, const std::filesystem::path& folder,
    const Value& scenario) {
  writeFile(folder / "scenario.json", toJson(scenario));
  CodexAppServerClientSettings settings;
  settings.clock = &clock;
  settings.processes = &processes;
  settings.executable = TREVIX_CODEX_STAND_IN;
  settings.remoteServerUrl = "";
  ProcessEnvironment variables = currentProcessEnvironment();
  variables["TREVIX_CODEX_STAND_IN_SCENARIO"] = (folder / "scenario.json").string();
  variables["TREVIX_CODEX_STAND_IN_LOG"] = (folder / "stand-in.log").string();
  settings.environment = variables;
  settings.temporaryFolder = folder.string();
  return CodexAppServerClient::create(std::move(settings));
}

}  // namespace trevix::test
