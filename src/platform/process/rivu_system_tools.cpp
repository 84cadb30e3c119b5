/*
 * Builds the set of tool paths, fixed on macOS and elsewhere probed on disk again at each host()
 * call, since nothing is cached.
 */
#include "platform/process/rivu_system_tools.h"

#include <unistd.h>

#include <initializer_list>

namespace trevix {

#if !defined(__APPLE__)
namespace {

std::string firstExecutable(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  // Needs a non-empty list, as the first element is read even when no candidate passed.
  return *candidates.begin();
}

}  // namespace
#endif

RivuSystemTools RivuSystemTools::host() {
#if defined(__APPLE__)
  return RivuSystemTools{.tar = "/usr/bin/tar",
                         .rsync = "/usr/bin/rsync",
                         .lsof = "/usr/sbin/lsof",
                         .bash = "/bin/bash"};
#else
  // Order is preference: with only /usr/sbin/lsof and /bin/lsof executable, the first probe fails
  // and /usr/sbin/lsof is taken.
  return RivuSystemTools{.tar = firstExecutable({"/usr/bin/tar", "/bin/tar"}),
                         .rsync = firstExecutable({"/usr/bin/rsync", "/bin/rsync"}),
                         .lsof = firstExecutable({"/usr/bin/lsof", "/usr/sbin/lsof", "/bin/lsof"}),
                         .bash = firstExecutable({"/bin/bash", "/usr/bin/bash"})};
#endif
}

}  // namespace trevix
