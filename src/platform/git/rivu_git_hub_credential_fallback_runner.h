#pragma once

// Runs the three publication commands once more over HTTPS, with the GitHub command-line tool as
// git's credential helper, when a GitHub SSH remote refused them for lack of a key. Keeps its
// state per call.
//
// Lifetime: runs on the application's event loop; the caller awaits each run() to the end and
// keeps the runner, and the runner and clock it was given, alive until then.

#include "platform/process/rivu_platform_command_runner.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class Clock;

class RivuGitHubCredentialFallbackRunner final : public RivuPlatformCommandRunner {
 public:
  using Environment = std::map<std::string, std::string>;

  static constexpr std::string_view kGitHubSshHost = "github.com";
  static constexpr std::string_view kGitHubWebOrigin = "https://github.com";
  static constexpr int kHighestConfigCount = 128;

  // `applicationEnvironment`: the environment the commands inherit (processEnvironment() in the
  // application, a fixed map in tests).
  RivuGitHubCredentialFallbackRunner(RivuPlatformCommandRunner& runner, Clock& clock,
                                     Environment applicationEnvironment);

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override;

  // The environment of the HTTPS attempt, or nothing when the fallback does not apply.
  std::optional<Environment> fallbackEnvironment(const RivuPlatformCommand& command) const;
  // The GitHub tool's configuration folder (links resolved), or nothing.
  static std::optional<std::string> externalGitHubConfiguration(const std::string& resolvedToolRoot,
                                                                const Environment& environment);
  static std::string shellQuote(std::string_view text);
  RivuPlatformCommandResult cancelledBeforeFallback(const RivuPlatformCommandResult& result) const;

  // The environment of this process.
  static Environment processEnvironment();

 private:
  RivuPlatformCommandRunner& m_runner;
  Clock& m_clock;
  Environment m_environment;
};

// The same command with another environment and time-out; every other field, the cancellation
// and both redaction marks included, is kept.
RivuPlatformCommand rebuildCommand(const RivuPlatformCommand& command,
                                   std::map<std::string, std::string> environment,
                                   Duration timeout);

// The fields of `last` with the start of `first` and the given earlier attempts.
RivuPlatformCommandResult combinedResult(const RivuPlatformCommandResult& first,
                                         const RivuPlatformCommandResult& last,
                                         std::vector<RivuPlatformCommandResult> previousAttempts);

}  // namespace trevix
