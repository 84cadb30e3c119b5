#include "platform/process/rivu_platform_command.h"

#include "base/text.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

namespace trevix {

RivuPlatformCommand::RivuPlatformCommand(std::string label, std::string_view executable,
                                         std::vector<std::string> arguments, Settings settings)
    : m_label(std::move(label)),
      m_executable(RivuPathSafety::requireAbsolutePath("commandExecutable", executable)),
      m_arguments(std::move(arguments)),
      m_environment(std::move(settings.environment)),
      m_acceptedExitCodes(std::move(settings.acceptedExitCodes)),
      m_timeout(settings.timeout),
      m_cancellation(std::move(settings.cancellation)),
      m_redactedArgumentIndexes(std::move(settings.redactedArgumentIndexes)),
      m_redactStandardOutput(settings.redactStandardOutput) {
  for (const std::string& argument : m_arguments) RivuPathSafety::requireProcessArgument(argument);
  if (settings.workingDirectory) {
    m_workingDirectory =
        RivuPathSafety::requireAbsolutePath("commandWorkingDirectory", *settings.workingDirectory);
  }
  bool valid =
      !text::isBlank(m_label) && !m_acceptedExitCodes.empty() && m_timeout > Duration::zero();
  for (int index : m_redactedArgumentIndexes) {
    if (index < 0 || index >= static_cast<int>(m_arguments.size())) valid = false;
  }
  if (!valid) {
    throw RivuPlatformFoundationException("invalid_platform_command",
                                          "The platform command definition is invalid.");
  }
}

std::vector<std::string> RivuPlatformCommand::displayArguments() const {
  std::vector<std::string> shown = m_arguments;
  for (int index : m_redactedArgumentIndexes) shown[static_cast<std::size_t>(index)] = "<redacted>";
  return shown;
}

bool RivuPlatformCommandResult::exitAccepted() const {
  return !timedOut && !stoppedByOwner && !startFailure && exitCode &&
         command.acceptedExitCodes().count(*exitCode) != 0;
}

bool RivuPlatformCommandResult::succeeded() const {
  return exitAccepted() && !outputDecodingFailed;
}

}  // namespace trevix
