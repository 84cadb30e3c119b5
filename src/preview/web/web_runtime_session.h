#pragma once

// The web runtime adapter's record of one running web runtime: its process and the last 200
// lines of its output, its gateway and window, and the state of the build tool's machine
// protocol. Made by start, marked by the process's exit, removed by stop.

#include "base/async/future.h"
#include "base/value.h"
#include "platform/process/child_process.h"
#include "platform/process/line_splitter.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/adapters/runtime_handle.h"

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class IoLocalPreviewGateway;

struct WebRuntimeSession {
  static constexpr std::size_t kOutputLines = 200;
  // A line longer than this is dropped whole: a runtime that writes without an end keeps the
  // adapter's memory flat.
  static constexpr std::size_t kLineBytes = 64 * 1024;

  ChildProcessHandle process;
  RuntimeAdapterContext context;
  RuntimeHandle handle;
  // Standard output and standard error interleaved in arrival order.
  std::deque<std::string> output;
  std::shared_ptr<IoLocalPreviewGateway> gateway;
  // The runtime's own loopback address: the gateway's upstream.
  std::string runtimeUri;
  std::optional<std::string> publicUri;
  std::optional<std::string> appId;
  bool releaseBuild = false;
  // The toolkit's build: completes at app.started, fails when the app stops or exits first.
  std::optional<Completer<void>> appStartedCompleter;
  std::map<std::string, Completer<Value>> appPendingResponses;
  std::optional<Value> windowOptions;
  // Carried over a restart; the next configure opens the window with them.
  std::optional<Value> restoredWindowOptions;
  std::optional<std::string> presentation;
  std::optional<int> exitCode;
  // Both output streams ended.
  Future<void> outputDone;
  std::unique_ptr<LineSplitter> outputLines;
  std::unique_ptr<LineSplitter> errorLines;
  // Lines that came before the session entered the table (while its gateway started), handed
  // on once it has: the build tool's first messages need their session.
  bool entered = false;
  std::vector<std::string> earlyLines;

  std::vector<std::string> outputLinesSoFar() const {
    return std::vector<std::string>(output.begin(), output.end());
  }
};

}  // namespace trevix
