#pragma once

// Installs a web surface's dependencies where its runtime will run: the declared preparation
// command, or the toolkit's package fetch for its web build, only when a fingerprint of the
// command, the folder and the manifest and lock files changed ("web-prepare-<surface>.sha256" in
// the run's folder). It never leaves a lock file the project did not have, and a lock file the
// resolver can no longer satisfy is resolved around once, left byte for byte and time for time
// as it was. The command runs under the parent-watching wrapper for at most 300 s; each output
// stream is kept to its first 64 KiB (the rest is read and dropped).
//
// Lifetime: stateless; the clock and the process table must outlive every call, which its caller
// awaits. Runs on the main loop.

#include "preview/web/web_runtime_commands.h"
#include "preview/web/web_runtime_launch_settings.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class ProcessTable;
struct RuntimeAdapterContext;

struct WebPreparationCommand {
  std::string executable;
  std::vector<std::string> arguments;
  std::string workingDirectory;
  EnvironmentMap environment;
};

class WebRuntimePreparation {
 public:
  static constexpr Duration kLimit = std::chrono::seconds(300);
  static constexpr std::size_t kOutputLimit = 65536;
  static constexpr const char* kFailed = "web_prepare_failed";

  // The manifest and lock files, in the order the fingerprint lists them.
  static const std::vector<std::string>& descriptorFiles();

  WebRuntimePreparation(Clock& clock, ProcessTable& processTable);

  // `environment` is the child's whole environment; `executable` the command resolved to a path,
  // or none to run the declared name as it stands.
  QCoro::Task<void> prepare(RuntimeAdapterContext context, EnvironmentMap environment,
                            std::optional<std::string> executable, std::string workingDirectory,
                            WebRuntimeStopSignal stop) const;

  static std::string fingerprintFileName(const std::string& surfaceId);
  static std::string preparationFingerprint(const std::vector<std::string>& arguments,
                                            const std::string& executable,
                                            const std::string& workingDirectory);
  static bool preparedDependenciesRemainAvailable(const std::string& executable,
                                                  const std::string& workingDirectory);

  // One run; "web_prepare_timeout" past the limit, kFailed for an exit other than 0.
  QCoro::Task<void> runPreparation(WebPreparationCommand command, WebRuntimeStopSignal stop) const;
  // True when the failure came from a stale lock file and a run without enforcing it worked.
  QCoro::Task<bool> resolveWithoutStaleLockfile(WebPreparationCommand command,
                                                std::exception_ptr failure,
                                                WebRuntimeStopSignal stop) const;

 private:
  Clock& m_clock;
  ProcessTable& m_processTable;
};

}  // namespace trevix
