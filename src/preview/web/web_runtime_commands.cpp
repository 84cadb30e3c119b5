/*
 * Builds the command lines for git, tar, rsync and lsof and sends them through the platform's
 * command runner. Each helper goes through one run function, which sets the time limit, the
 * interrupt grace, the stop signal and the environment. A stop by the owner becomes a Cancelled
 * exception, while a time-out or a failed start comes back in the result, so callers must inspect
 * it; failureText turns such a result into a message.
 */
#include "preview/web/web_runtime_commands.h"

#include "base/async/cancellation.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/process/rivu_system_tools.h"

#include <utility>

namespace trevix {

namespace {

// git's error output goes to the script's standard output and tar's to its standard error, so
// that both can be quoted apart; the pipe between them is the kernel's, which paces git to tar.
constexpr const char* kArchiveScript = R"script(exec 3>&1
"$1" -C "$2" archive --format=tar "$3" 2>&3 3>&- | "$4" -xf - -C "$5" >/dev/null 3>&-
trevix_statuses=("${PIPESTATUS[@]}")
[ "${trevix_statuses[0]}" -eq 0 ] && [ "${trevix_statuses[1]}" -eq 0 ]
)script";

}  // namespace

WebRuntimeTools WebRuntimeTools::host() {
  const RivuSystemTools system = RivuSystemTools::host();
  return WebRuntimeTools{.git = std::string(RivuGitCommandBuilder::kGitExecutable),
                         .tar = system.tar,
                         .rsync = system.rsync,
                         .lsof = system.lsof,
                         .bash = system.bash};
}

WebRuntimeCommands::WebRuntimeCommands(RivuPlatformCommandRunner& runner, WebRuntimeTools tools)
    : m_runner(runner), m_tools(std::move(tools)) {}

QCoro::Task<RivuPlatformCommandResult> WebRuntimeCommands::run(std::string label,
                                                               std::string executable,
                                                               std::vector<std::string> arguments,
                                                               Duration limit,
                                                               WebRuntimeStopSignal stop) const {
  // LC_ALL=C keeps the tools' messages untranslated, and GIT_TERMINAL_PROMPT=0 makes git fail
  // instead of waiting at a prompt for credentials.
  RivuPlatformCommand command(
      std::move(label), executable, std::move(arguments),
      PlatformCommandSettings()
          .withTimeout(limit)
          .withInterruptGrace(kInterruptGrace)
          .withCancellation(std::move(stop))
          .withEnvironment({{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}}));
  RivuPlatformCommandResult result = co_await m_runner.run(std::move(command));
  // Thrown rather than returned, so that a caller can't mistake a stopped command for one that ran
  // and failed.
  if (result.stoppedByOwner) throw Cancelled();
  co_return result;
}

QCoro::Task<RivuPlatformCommandResult> WebRuntimeCommands::git(std::vector<std::string> arguments,
                                                               WebRuntimeStopSignal stop) const {
  // The task is handed back without being awaited here. It owns its arguments, taken by value, but
  // still uses this object, which must outlive it.
  return run("git", m_tools.git, std::move(arguments), kInspectionLimit, std::move(stop));
}

QCoro::Task<RivuPlatformCommandResult> WebRuntimeCommands::archive(std::string repository,
                                                                   std::string revision,
                                                                   std::string folder,
                                                                   WebRuntimeStopSignal stop) const {
  // The word after the script fills $0; then come $1 git, $2 repository, $3 revision, $4 tar and
  // $5 folder, an order the script depends on. As parameters, paths with spaces or quotes aren't
  // read as shell code. The folder must exist, since tar changes into it. The script checks both
  // exit statuses because a pipeline by default reports only its last command, which would hide a
  // failing git behind a successful tar.
  return run("git archive", m_tools.bash,
             {"-c", kArchiveScript, "trevix-web-source-archive", m_tools.git, std::move(repository),
              std::move(revision), m_tools.tar, std::move(folder)},
             kTransferLimit, std::move(stop));
}

QCoro::Task<RivuPlatformCommandResult> WebRuntimeCommands::rsync(std::vector<std::string> arguments,
                                                                 WebRuntimeStopSignal stop) const {
  return run("rsync", m_tools.rsync, std::move(arguments), kTransferLimit, std::move(stop));
}

QCoro::Task<RivuPlatformCommandResult> WebRuntimeCommands::listeners(int port,
                                                                     WebRuntimeStopSignal stop) const {
  // For port 8080 the filter is -iTCP:8080. The -nP option keeps hosts and ports numeric,
  // -sTCP:LISTEN leaves out mere connections, and -Fn prints one field per line, with process
  // identifiers after a "p". As lsof also exits with an error when it finds nothing, a failing
  // status may just mean that no one listens.
  return run("lsof", m_tools.lsof,
             {"-nP", "-a", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fn"}, kListenerLimit,
             std::move(stop));
}

std::string WebRuntimeCommands::failureText(const RivuPlatformCommandResult& result) {
  if (result.timedOut) {
    // The cast cuts off fractions: a limit of 1500 milliseconds is reported as 1 second.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(result.command.timeout()).count();
    return result.command.label() + " did not finish within " + std::to_string(seconds) +
           " seconds.";
  }
  if (result.startFailure) return *result.startFailure;
  // May be empty. For an archive it holds tar's messages alone, because the script sends git's to
  // standard output.
  return result.standardError;
}

}  // namespace trevix
