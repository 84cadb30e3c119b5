/*
 * Drives three child processes in a fixed order, a curl download, a bash run of the fetched script
 * and a `--version` probe of the resulting program, and hands back the path of that program. The
 * steps go through one injected runner, and the script sits in a temporary folder that lives only
 * as long as one install call. A step reports trouble by throwing, and requireSuccess turns a
 * failed process result into an exception that carries a failure kind. The install coroutine holds
 * on to whatever a step threw, removes the folder and only then rethrows, so step failures reach
 * the caller as one exception type.
 */
#include "agents/runtimes/claude/claude_rivu_installer.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/crypto.h"
#include "base/text.h"
#include "platform/process/rivu_platform_command.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <cstdlib>
#include <filesystem>

namespace trevix {

namespace {

namespace fs = std::filesystem;

// Picks the most specific message at hand: the reason the process could not start, then its error
// output, then its standard output, and last the exit code. With blank output and exit code 7 the
// text reads "Claude Rivu setup exited with code 7."; a missing code shows as -1.
void requireSuccess(const RivuPlatformCommandResult& result, AgentBackendInstallFailure failure) {
  if (result.succeeded()) return;
  std::string message;
  if (result.startFailure) {
    message = *result.startFailure;
  } else if (!text::isBlank(result.standardError)) {
    message = text::trim(result.standardError);
  } else if (!text::isBlank(result.standardOutput)) {
    message = text::trim(result.standardOutput);
  } else {
    message =
        "Claude Rivu setup exited with code " + std::to_string(result.exitCode.value_or(-1)) + ".";
  }
  // A timeout overrides the kind the caller passed in, so one that hits during the script run is
  // reported as timedOut and not as installationFailed.
  throw AgentBackendInstallException(
      result.timedOut ? AgentBackendInstallFailure::timedOut : failure, message);
}

}  // namespace

AgentBackendInstallException::AgentBackendInstallException(AgentBackendInstallFailure failure,
                                                           std::string message)
    : Error("agent_backend_install_failed", std::move(message)), m_failure(failure) {}

ClaudeRivuInstaller::ClaudeRivuInstaller(ClaudeRivuInstallerSettings settings)
    : m_settings(std::move(settings)) {}

// The runner is a borrowed pointer, so it must be set and stay alive until the awaited command has
// finished.
QCoro::Task<RivuPlatformCommandResult> ClaudeRivuInstaller::run(RivuPlatformCommand command) {
  co_return co_await m_settings.runner->run(std::move(command));
}

QCoro::Task<std::string> ClaudeRivuInstaller::install() {
  std::optional<fs::path> folder;
  // Holds a failure until the folder is gone, so that cleanup runs on both the good and the bad
  // path.
  std::exception_ptr failure;
  std::string executable;
  try {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and pattern
    // holds the real folder name afterwards.
    std::string pattern = m_settings.temporaryFolder + "/trevix-claude-install-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      throw AgentStateError("Claude Rivu setup could not create a temporary folder.");
    }
    // Set only once the folder exists, so the cleanup has nothing to delete when mkdtemp failed.
    folder = pattern;
    const std::string script = (*folder / "install.sh").string();
    co_await downloadInstaller(script);
    std::vector<std::string> arguments{script};
    RivuPlatformCommand command("claude-native-install", "/bin/bash", std::move(arguments),
                                PlatformCommandSettings()
                                    .withEnvironment(m_settings.environment)
                                    .withWorkingDirectory(folder->string())
                                    .withTimeout(std::chrono::seconds(600)));
    const RivuPlatformCommandResult installed = co_await run(std::move(command));
    requireSuccess(installed, AgentBackendInstallFailure::installationFailed);
    // Looked up after the script has run, because the program may not have existed before.
    executable = m_settings.resolveExecutable();
    co_await verifyExecutable(executable);
  } catch (const AgentBackendInstallException&) {
    // This exception already has its failure kind, such as downloadFailed; the catch-all handler
    // would relabel it as installationFailed.
    failure = std::current_exception();
  } catch (...) {
    failure = std::make_exception_ptr(AgentBackendInstallException(
        AgentBackendInstallFailure::installationFailed, agentErrorText(std::current_exception())));
  }
  if (folder) {
    std::error_code ignored;
    // The error_code overload keeps a failed deletion from throwing and hiding the outcome of the
    // install.
    fs::remove_all(*folder, ignored);
  }
  if (failure) std::rethrow_exception(failure);
  co_return executable;
}

QCoro::Task<void> ClaudeRivuInstaller::downloadInstaller(std::string script) {
  if (!m_settings.scriptUrl.starts_with("https://")) {
    throw AgentBackendInstallException(AgentBackendInstallFailure::downloadFailed,
                                       "The Claude Rivu installer address must use https.");
  }
  // The two proto options hold curl to https for the first request and for the redirects that
  // --location follows. --fail turns an HTTP error status into a failing exit code; without it
  // curl would save the error page as the script. The size limit of 1048576 bytes is 1 MiB.
  std::vector<std::string> arguments{"--proto",
                                     "=https",
                                     "--proto-redir",
                                     "=https",
                                     "--tlsv1.2",
                                     "--fail",
                                     "--silent",
                                     "--show-error",
                                     "--location",
                                     "--connect-timeout",
                                     "40",
                                     "--max-time",
                                     "240",
                                     "--max-filesize",
                                     "1048576",
                                     "--output",
                                     script,
                                     m_settings.scriptUrl};
  RivuPlatformCommand command("claude-native-installer-download", "/usr/bin/curl",
                              std::move(arguments),
                              PlatformCommandSettings()
                                  .withEnvironment(m_settings.environment)
                                  .withTimeout(std::chrono::seconds(120)));
  const RivuPlatformCommandResult result = co_await run(std::move(command));
  // curl exits with 28 when one of its own time limits runs out. That is separate from the
  // runner's timedOut flag, so without this test requireSuccess could report it as downloadFailed.
  if (result.exitCode == 28) {
    throw AgentBackendInstallException(AgentBackendInstallFailure::timedOut,
                                       "The official Claude Rivu installer download timed out.");
  }
  requireSuccess(result, AgentBackendInstallFailure::downloadFailed);
  std::error_code error;
  // A successful exit does not prove that there is a script to run, since a response can have an
  // empty body.
  if (!fs::is_regular_file(script, error) || fs::file_size(script, error) == 0) {
    throw AgentBackendInstallException(AgentBackendInstallFailure::downloadFailed,
                                       "The official Claude Rivu installer download was empty.");
  }
  // What ran is on record, so a changed script can be traced afterwards.
  if (m_settings.diagnostics) {
    m_settings.diagnostics("Claude Rivu installer " + m_settings.scriptUrl +
                           " sha256=" + sha256FileHex(script));
  }
}

QCoro::Task<void> ClaudeRivuInstaller::verifyExecutable(std::string executable) {
  std::error_code error;
  // An empty or relative path is refused before anything is started. is_regular_file follows
  // symbolic links, so a link to the program passes.
  if (!executable.starts_with("/") || !fs::is_regular_file(executable, error)) {
    throw AgentBackendInstallException(
        AgentBackendInstallFailure::verificationFailed,
        "The installer finished without a discoverable Claude Rivu executable. Check "
        "TREVIX_RIVU_CLAUDE_EXECUTABLE if configured.");
  }
  std::vector<std::string> arguments{"--version"};
  RivuPlatformCommand command("claude-native-install-verification", executable,
                              std::move(arguments),
                              PlatformCommandSettings()
                                  .withEnvironment(m_settings.environment)
                                  .withTimeout(std::chrono::seconds(90)));
  const RivuPlatformCommandResult result = co_await run(std::move(command));
  requireSuccess(result, AgentBackendInstallFailure::verificationFailed);
  // Output on standard error alone does not count as a version, even when the run succeeded.
  if (text::isBlank(result.standardOutput)) {
    throw AgentBackendInstallException(AgentBackendInstallFailure::verificationFailed,
                                       "The installed Claude Rivu executable did not report a "
                                       "version.");
  }
}

}  // namespace trevix
