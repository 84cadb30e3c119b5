/*
 * Gives the builders one route to a RivuPlatformCommand: they describe what differs in a Shape,
 * and the function below adds the git executable and fills in the settings.
 */
#pragma once

// How the catalogue's builders (split over two source files) assemble one command.

#include "platform/git/rivu_git_command_builder.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::git_command_detail {

using Environment = RivuGitCommandBuilder::Environment;
using Args = std::vector<std::string>;

// Ten minutes, the limit for a command whose Shape names no other.
inline constexpr Duration kShort = std::chrono::seconds(600);
inline constexpr Duration kLong = std::chrono::seconds(1800);

// The defaults accept exit code 0 only, redact nothing and set no working directory. Values in
// redacted are argument indexes, so they must be adjusted when arguments are inserted before them.
struct Shape {
  std::set<int> exitCodes{0};
  Duration timeout = kShort;
  std::set<int> redacted;
  bool redactStandardOutput = false;
  std::optional<std::string> workingDirectory;
};

// Commands built here carry no cancellation, and the output limit keeps the default of Settings
// because it is not set.
inline RivuPlatformCommand command(std::string label, Args arguments, Environment environment,
                                   Shape shape = {}) {
  return RivuPlatformCommand(std::move(label), RivuGitCommandBuilder::kGitExecutable,
                             std::move(arguments),
                             RivuPlatformCommand::Settings{
                                 .acceptedExitCodes = std::move(shape.exitCodes),
                                 .cancellation = std::nullopt,
                                 .environment = std::move(environment),
                                 .redactStandardOutput = shape.redactStandardOutput,
                                 .redactedArgumentIndexes = std::move(shape.redacted),
                                 .timeout = shape.timeout,
                                 .workingDirectory = std::move(shape.workingDirectory),
                             });
}

}  // namespace trevix::git_command_detail
