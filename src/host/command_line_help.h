#pragma once

// trevix-rivu's information switches: --help (or -h) prints how the program is started, its
// switches and the environment variables it reads; --version prints its version. Both print on
// standard output and end the program before any window or display is needed.

#include <optional>

namespace trevix {

// The exit status when the program's own switches (those before `--entrypoint`) ask for help or
// the version, after printing it; nothing otherwise.
std::optional<int> answerInformationSwitch(int argc, char** argv);

}  // namespace trevix
