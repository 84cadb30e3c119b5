#pragma once

// The short outside programs of a web preview: git, the archive of one revision piped into tar,
// rsync and lsof, each run by absolute path through the platform's command runner with an
// argument list. Every one has a limit (generous for the tree copies); a program past it, or
// stopped by the run's stop signal, gets SIGTERM, then SIGKILL 3 s later, so that no hung
// program can hold a preview's operations for good.
//
// Lifetime: stateless beyond the runner and the paths; the runner must outlive every call, and
// a call is awaited by its caller.

#include "base/async/future.h"
#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuPlatformCommandRunner;
struct RivuPlatformCommandResult;

// Completes (or fails) when the run's work should stop: the preview was stopped.
using WebRuntimeStopSignal = std::optional<Future<void>>;

// The system programs a web preview runs directly.
struct WebRuntimeTools {
  std::string git;
  std::string tar;
  std::string rsync;
  std::string lsof;
  std::string bash;

  static WebRuntimeTools host();
};

class WebRuntimeCommands {
 public:
  // A question to git about one checkout.
  static constexpr Duration kInspectionLimit = std::chrono::seconds(120);
  // Copying a whole tree: the archive into tar, and rsync.
  static constexpr Duration kTransferLimit = std::chrono::seconds(1800);
  static constexpr Duration kListenerLimit = std::chrono::seconds(3);
  static constexpr Duration kInterruptGrace = std::chrono::seconds(3);

  WebRuntimeCommands(RivuPlatformCommandRunner& runner, WebRuntimeTools tools);

  const WebRuntimeTools& tools() const { return m_tools; }

  // Each throws Cancelled when the stop signal ended it; anything the program did is in the
  // result.
  QCoro::Task<RivuPlatformCommandResult> git(std::vector<std::string> arguments,
                                             WebRuntimeStopSignal stop) const;
  // `git -C <repository> archive --format=tar <revision>` into `tar -xf - -C <folder>`; the
  // result's standard output is git's standard error, its standard error tar's, and it
  // succeeds only when both exited with 0.
  QCoro::Task<RivuPlatformCommandResult> archive(std::string repository, std::string revision,
                                                 std::string folder,
                                                 WebRuntimeStopSignal stop) const;
  QCoro::Task<RivuPlatformCommandResult> rsync(std::vector<std::string> arguments,
                                               WebRuntimeStopSignal stop) const;
  // The processes listening on one TCP port (`lsof -Fn`), within 3 s.
  QCoro::Task<RivuPlatformCommandResult> listeners(int port, WebRuntimeStopSignal stop) const;

  // What a failure message quotes: the program's error output, or that it ran out of time.
  static std::string failureText(const RivuPlatformCommandResult& result);

 private:
  QCoro::Task<RivuPlatformCommandResult> run(std::string label, std::string executable,
                                             std::vector<std::string> arguments, Duration limit,
                                             WebRuntimeStopSignal stop) const;

  RivuPlatformCommandRunner& m_runner;
  WebRuntimeTools m_tools;
};

}  // namespace trevix
