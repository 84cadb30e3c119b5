#pragma once

#include "agents/runtimes/codex/codex_app_server_client.h"
#include "base/async/future.h"
#include "platform/process/child_process.h"

#include <optional>

namespace trevix {

// One running `codex exec` process of a thread.
struct CodexAppServerClient::ExecRun {
  ChildProcessHandle process;
  bool interrupted = false;
  std::optional<Future<void>> interruption;
  bool reportInterruption = false;
};

}  // namespace trevix
