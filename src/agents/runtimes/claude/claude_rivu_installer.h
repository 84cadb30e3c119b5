#pragma once

// Installs the Claude command-line tool with the vendor's own install script: downloaded over
// HTTPS only into a private temporary folder, run with bash, and the result verified. Runs only
// when the user asks for it.

#include "agents/runtimes/agent_backend.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "base/error.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

namespace trevix {

class RivuPlatformCommandRunner;
class RivuPlatformCommand;
struct RivuPlatformCommandResult;

class AgentBackendInstallException : public Error {
 public:
  AgentBackendInstallException(AgentBackendInstallFailure failure, std::string message);
  AgentBackendInstallFailure failure() const { return m_failure; }

 private:
  AgentBackendInstallFailure m_failure;
};

struct ClaudeRivuInstallerSettings {
  // The vendor's native install script; compiled in, https only.
  static constexpr const char* kDefaultScriptUrl = "https://claude.ai/install.sh";

  RivuPlatformCommandRunner* runner = nullptr;  // required
  std::string scriptUrl = kDefaultScriptUrl;
  std::string temporaryFolder;  // required
  ProcessEnvironment environment;
  std::function<std::string()> resolveExecutable;  // required: a fresh lookup
  std::function<void(const std::string&)> diagnostics;
};

class ClaudeRivuInstaller {
 public:
  explicit ClaudeRivuInstaller(ClaudeRivuInstallerSettings settings);
  // The verified executable; throws AgentBackendInstallException.
  QCoro::Task<std::string> install();

 private:
  QCoro::Task<void> downloadInstaller(std::string script);
  QCoro::Task<void> verifyExecutable(std::string executable);
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command);

  ClaudeRivuInstallerSettings m_settings;
};

}  // namespace trevix
