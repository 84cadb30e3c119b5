#pragma once

#include "base/async/future.h"
#include "base/time.h"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// The optional settings of a command, named at the call site.
struct PlatformCommandSettings {
  static constexpr std::size_t kDefaultMaximumOutputBytes = 64 * 1024 * 1024;

  std::set<int> acceptedExitCodes{0};
  // The execution owner's stop signal: completes once, normally or with an error. Shared by
  // every command of one owner.
  std::optional<Future<void>> cancellation;
  std::map<std::string, std::string> environment;  // added to the application's; these win
  // False: the program gets `environment` alone, none of the application's variables.
  bool inheritEnvironment = true;
  // Standard output and standard error together; a run that writes more is stopped and fails
  // with outputLimitExceeded. The text of a stream that is not UTF-8 (kept beside its bytes) is
  // cut to what the bytes leave.
  std::size_t maximumOutputBytes = kDefaultMaximumOutputBytes;
  bool redactStandardOutput = false;
  std::set<int> redactedArgumentIndexes;  // positions of sensitive arguments
  Duration timeout = std::chrono::seconds(600);
  // How long a program stopped by its time-out or its owner gets between SIGTERM and SIGKILL.
  Duration interruptGrace = std::chrono::seconds(2);
  std::optional<std::string> workingDirectory;

  // Named settings at a call site: PlatformCommandSettings().withTimeout(10s).
  PlatformCommandSettings& withAcceptedExitCodes(std::set<int> codes) {
    acceptedExitCodes = std::move(codes);
    return *this;
  }
  PlatformCommandSettings& withCancellation(std::optional<Future<void>> signal) {
    cancellation = std::move(signal);
    return *this;
  }
  PlatformCommandSettings& withEnvironment(std::map<std::string, std::string> variables) {
    environment = std::move(variables);
    return *this;
  }
  PlatformCommandSettings& withInheritedEnvironment(bool inherit) {
    inheritEnvironment = inherit;
    return *this;
  }
  PlatformCommandSettings& withMaximumOutputBytes(std::size_t bytes) {
    maximumOutputBytes = bytes;
    return *this;
  }
  PlatformCommandSettings& withRedactStandardOutput(bool redact) {
    redactStandardOutput = redact;
    return *this;
  }
  PlatformCommandSettings& withRedactedArgumentIndexes(std::set<int> indexes) {
    redactedArgumentIndexes = std::move(indexes);
    return *this;
  }
  PlatformCommandSettings& withTimeout(Duration limit) {
    timeout = limit;
    return *this;
  }
  PlatformCommandSettings& withInterruptGrace(Duration grace) {
    interruptGrace = grace;
    return *this;
  }
  PlatformCommandSettings& withWorkingDirectory(std::optional<std::string> folder) {
    workingDirectory = std::move(folder);
    return *this;
  }
};

// One run of a short-lived outside program, validated on construction. Immutable.
class RivuPlatformCommand {
 public:
  using Settings = PlatformCommandSettings;

  // Throws RivuPlatformFoundationException: the path codes for the executable
  // ("commandExecutable") and working folder ("commandWorkingDirectory"),
  // "invalid_process_argument" for an argument with NUL, and "invalid_platform_command" for a
  // blank label, no accepted exit code, a time-out or grace not above zero, an output limit of
  // zero or a redacted index outside the arguments.
  RivuPlatformCommand(std::string label, std::string_view executable,
                      std::vector<std::string> arguments, Settings settings = Settings());

  const std::string& label() const { return m_label; }
  const std::string& executable() const { return m_executable; }
  const std::vector<std::string>& arguments() const { return m_arguments; }
  const std::optional<std::string>& workingDirectory() const { return m_workingDirectory; }
  const std::map<std::string, std::string>& environment() const { return m_environment; }
  bool inheritsEnvironment() const { return m_inheritEnvironment; }
  const std::set<int>& acceptedExitCodes() const { return m_acceptedExitCodes; }
  Duration timeout() const { return m_timeout; }
  Duration interruptGrace() const { return m_interruptGrace; }
  const std::optional<Future<void>>& cancellation() const { return m_cancellation; }
  const std::set<int>& redactedArgumentIndexes() const { return m_redactedArgumentIndexes; }
  bool redactStandardOutput() const { return m_redactStandardOutput; }
  std::size_t maximumOutputBytes() const { return m_maximumOutputBytes; }

  // The arguments with every redacted position replaced by "<redacted>", for any display.
  std::vector<std::string> displayArguments() const;
  // `text` (the program's output, typically) with every occurrence of a redacted argument's value
  // replaced by "<redacted>": programs echo their arguments (git its remote locator) in errors.
  std::string redact(std::string_view text) const;

 private:
  std::string m_label;
  std::string m_executable;
  std::vector<std::string> m_arguments;
  std::optional<std::string> m_workingDirectory;
  std::map<std::string, std::string> m_environment;
  bool m_inheritEnvironment;
  std::set<int> m_acceptedExitCodes;
  Duration m_timeout;
  Duration m_interruptGrace;
  std::optional<Future<void>> m_cancellation;
  std::set<int> m_redactedArgumentIndexes;
  bool m_redactStandardOutput;
  std::size_t m_maximumOutputBytes;
};

// What happened to one command. Nothing the program did is an exception; the caller decides.
struct RivuPlatformCommandResult {
  RivuPlatformCommand command;
  Instant startedAt;
  Instant completedAt;
  // The exit code, or the negated signal number (SIGTERM -15, SIGKILL -9); absent when the
  // program never started.
  std::optional<int> exitCode;
  std::string standardOutput;  // decoded text; invalid sequences read as U+FFFD
  std::string standardError;   // decoded text, then the runner's notes, one line each
  bool timedOut = false;
  bool stoppedByOwner = false;
  std::optional<std::string> startFailure;
  std::optional<std::vector<RivuPlatformCommandResult>> previousAttempts;
  // An output stream was not valid UTF-8 or failed to read: the texts are not what was written.
  bool outputDecodingFailed = false;
  // The program wrote more than the command's maximumOutputBytes and was stopped; the texts hold
  // what came before the limit.
  bool outputLimitExceeded = false;
  // How the runner keeps the bytes, each once: a stream that is valid UTF-8 is its own text
  // (standard error's first standardErrorLength bytes, before the notes), and only a stream that
  // is not has a copy of its bytes here. Left unset, the texts are the bytes.
  std::optional<std::string> undecodedStandardOutput;
  std::optional<std::string> undecodedStandardError;
  std::optional<std::size_t> standardErrorLength;

  // Both streams exactly as the program wrote them, for callers that need the bytes (patches).
  // Views into this result.
  std::string_view standardOutputBytes() const;
  std::string_view standardErrorBytes() const;

  // Ran to its end with an accepted exit code.
  bool exitAccepted() const;
  // exitAccepted() and both texts decoded exactly.
  bool succeeded() const;

  // The outputs as a message may quote them: trimmed, with the command's redacted arguments
  // replaced; standard output is empty when the command redacts it.
  std::string shownStandardError() const;
  std::string shownStandardOutput() const;
};

}  // namespace trevix
