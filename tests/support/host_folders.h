#pragma once

#include "platform/scoped_environment.h"

#include <filesystem>
#include <utility>

namespace trevix::test {

// HOME and the host's folders ("home", "support", "cache", "runtime") made under `root`, and git
// reading no system configuration, for as long as `environment` lives: the test cases of one
// program share the process, so the previous values come back when it goes.
inline void useHostFolders(ScopedEnvironment& environment, const std::filesystem::path& root) {
  for (const auto& [name, folder] : {std::pair<const char*, const char*>{"HOME", "home"},
                                     {"TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", "support"},
                                     {"TREVIX_RIVU_CACHE_DIRECTORY", "cache"},
                                     {"TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", "runtime"}}) {
    std::filesystem::create_directories(root / folder);
    environment.set(name, (root / folder).string());
  }
  environment.set("GIT_CONFIG_NOSYSTEM", "1");
}

}  // namespace trevix::test
