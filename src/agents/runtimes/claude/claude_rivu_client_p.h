#pragma once

#include "agents/runtimes/claude/claude_rivu_client.h"
#include "base/async/future.h"
#include "platform/process/child_process.h"

#include <optional>

namespace trevix {

// The process running one turn of a session.
struct ClaudeRivuClient::Run {
  ChildProcessHandle process;
  bool cancelled = false;
  std::optional<Future<void>> stopping;
  bool interrupted = false;
};

}  // namespace trevix
