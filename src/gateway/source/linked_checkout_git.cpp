/*
 * Builds git command lines that put fixed global options ahead of the caller's arguments, which
 * therefore have to start with the subcommand, and passes them to a runner.
 */
#include "gateway/source/linked_checkout_git_p.h"

#include "platform/git/rivu_git_command_builder.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <utility>

namespace trevix::linked_git {

RivuPlatformCommand command(std::string label, const std::string& folder,
                            std::vector<std::string> arguments, Shape shape) {
  std::vector<std::string> all;
  all.reserve(arguments.size() + 8);
  if (shape.literalPathspecs) all.emplace_back("--literal-pathspecs");
  // Git reads these options only before the subcommand, and a -c value overrides the same key in
  // the checkout's own config.
  all.insert(all.end(),
             {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C", folder});
  all.insert(all.end(), std::make_move_iterator(arguments.begin()),
             std::make_move_iterator(arguments.end()));
  RivuGitCommandBuilder::Environment environment = RivuGitCommandBuilder::promptFreeEnvironment();
  // Git then skips optional locks, so a read such as status does not write back a refreshed index.
  if (shape.optionalLocksOff) environment["GIT_OPTIONAL_LOCKS"] = "0";
  return RivuPlatformCommand(std::move(label), RivuGitCommandBuilder::kGitExecutable,
                             std::move(all),
                             RivuPlatformCommand::Settings()
                                 .withAcceptedExitCodes(std::move(shape.exitCodes))
                                 .withEnvironment(std::move(environment)));
}

// The runner is taken by value, so the coroutine frame keeps it alive until the command ends.
QCoro::Task<RivuPlatformCommandResult> run(std::shared_ptr<RivuPlatformCommandRunner> runner,
                                           RivuPlatformCommand command) {
  co_return co_await runner->run(std::move(command));
}

}  // namespace trevix::linked_git
