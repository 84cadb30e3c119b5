/*
 * Holds the checked definition of one command and interprets the result of running it. The
 * constructor refuses a bad definition, and the redaction methods rely on that when they index the
 * arguments without a range check. On the result, succeeded() builds on exitAccepted() and adds
 * the decoding outcome. The byte accessors give output unredacted, while the shown texts pass
 * through the command's redact().
 */
#include "platform/process/rivu_platform_command.h"

#include "base/text.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>

namespace trevix {

namespace {
constexpr std::string_view kRedacted = "<redacted>";
}  // namespace

RivuPlatformCommand::RivuPlatformCommand(std::string label, std::string_view executable,
                                         std::vector<std::string> arguments, Settings settings)
    : m_label(std::move(label)),
      m_executable(RivuPathSafety::requireAbsolutePath("commandExecutable", executable)),
      m_arguments(std::move(arguments)),
      m_environment(std::move(settings.environment)),
      m_inheritEnvironment(settings.inheritEnvironment),
      m_acceptedExitCodes(std::move(settings.acceptedExitCodes)),
      m_timeout(settings.timeout),
      m_interruptGrace(settings.interruptGrace),
      m_cancellation(std::move(settings.cancellation)),
      m_redactedArgumentIndexes(std::move(settings.redactedArgumentIndexes)),
      m_redactStandardOutput(settings.redactStandardOutput),
      m_maximumOutputBytes(settings.maximumOutputBytes) {
  // The returned value is dropped; the call is made for its check alone.
  for (const std::string& argument : m_arguments) RivuPathSafety::requireProcessArgument(argument);
  if (settings.workingDirectory) {
    m_workingDirectory =
        RivuPathSafety::requireAbsolutePath("commandWorkingDirectory", *settings.workingDirectory);
  }
  bool valid = !text::isBlank(m_label) && !m_acceptedExitCodes.empty() &&
               m_timeout > Duration::zero() && m_interruptGrace > Duration::zero() &&
               m_maximumOutputBytes > 0;
  for (int index : m_redactedArgumentIndexes) {
    // With two arguments, 0 and 1 are valid, while -1 and 2 make the whole definition invalid.
    if (index < 0 || index >= static_cast<int>(m_arguments.size())) valid = false;
  }
  if (!valid) {
    throw RivuPlatformFoundationException("invalid_platform_command",
                                          "The platform command definition is invalid.");
  }
}

std::vector<std::string> RivuPlatformCommand::displayArguments() const {
  std::vector<std::string> shown = m_arguments;
  for (int index : m_redactedArgumentIndexes) {
    // The whole argument is replaced, so not even its length shows: "--token", "abc" with index 1
    // becomes "--token", "<redacted>".
    shown[static_cast<std::size_t>(index)] = std::string(kRedacted);
  }
  return shown;
}

std::string RivuPlatformCommand::redact(std::string_view text) const {
  std::vector<std::string_view> secrets;
  for (int index : m_redactedArgumentIndexes) {
    const std::string& secret = m_arguments[static_cast<std::size_t>(index)];
    // An empty string matches at every position, so the replacement loop below would insert
    // markers without end.
    if (!secret.empty()) secrets.push_back(secret);
  }
  // The longest first, so that a secret that contains another is replaced whole.
  std::sort(secrets.begin(), secrets.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string shown(text);
  for (std::string_view secret : secrets) {
    std::size_t at = 0;
    while ((at = shown.find(secret, at)) != std::string::npos) {
      shown.replace(at, secret.size(), kRedacted);
      // Steps over the inserted marker; otherwise a secret such as "red" would be found again
      // inside "<redacted>" and the loop would not finish.
      at += kRedacted.size();
    }
  }
  return shown;
}

std::string_view RivuPlatformCommandResult::standardOutputBytes() const {
  // The view points into this result, so it must not be used after the result is changed or
  // destroyed.
  if (undecodedStandardOutput) return *undecodedStandardOutput;
  return standardOutput;
}

std::string_view RivuPlatformCommandResult::standardErrorBytes() const {
  if (undecodedStandardError) return *undecodedStandardError;
  const std::string_view text = standardError;
  // With a length of 5, "error: x" gives "error"; without one the whole text is returned. A length
  // beyond the end is cut to the text by substr.
  return text.substr(0, standardErrorLength.value_or(text.size()));
}

bool RivuPlatformCommandResult::exitAccepted() const {
  // An exit code of 0 is not enough: a run that timed out, was stopped or exceeded its output
  // limit is refused whatever its code.
  return !timedOut && !stoppedByOwner && !outputLimitExceeded && !startFailure && exitCode &&
         command.acceptedExitCodes().count(*exitCode) != 0;
}

bool RivuPlatformCommandResult::succeeded() const {
  return exitAccepted() && !outputDecodingFailed;
}

std::string RivuPlatformCommandResult::shownStandardError() const {
  // Redacts before trimming, because trimming first could cut whitespace that belongs to a secret
  // and keep it from matching.
  return text::trim(command.redact(standardError));
}

std::string RivuPlatformCommandResult::shownStandardOutput() const {
  if (command.redactStandardOutput()) return {};
  return text::trim(command.redact(standardOutput));
}

}  // namespace trevix
