#pragma once

// Git in folders that someone else chose (a linked checkout, a lane worktree): hooks and
// file-system monitors are off for every call, so a checkout cannot make us run its programs, and
// git never prompts for anything.

#include "platform/process/rivu_platform_command.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class RivuPlatformCommandRunner;

namespace linked_git {

struct Shape {
  std::set<int> exitCodes{0};
  bool literalPathspecs = false;
  bool optionalLocksOff = true;
};

// "/usr/bin/git" [--literal-pathspecs] -c core.hooksPath=/dev/null -c core.fsmonitor=false
// -C <folder> <arguments>, in a prompt-free environment.
RivuPlatformCommand command(std::string label, const std::string& folder,
                            std::vector<std::string> arguments, Shape shape = {});

QCoro::Task<RivuPlatformCommandResult> run(std::shared_ptr<RivuPlatformCommandRunner> runner,
                                           RivuPlatformCommand command);

}  // namespace linked_git
}  // namespace trevix
