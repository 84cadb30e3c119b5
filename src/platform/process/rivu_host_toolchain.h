#pragma once

// Finds the project's own tools (node, npm, python3, flutter, dart, or a program named by a
// path) in a fixed order of places, ending with the user's login shell, and builds the PATH that
// a tool's children need. Reads the application's environment at every call and caches nothing;
// it never installs a tool and never replaces one that an override pins. The runner it is given
// must outlive every call.

#include "base/async/future.h"
#include "base/time.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class RivuPlatformCommandRunner;

class RivuHostToolchain {
 public:
  static constexpr Duration kDiscoveryTimeout = std::chrono::seconds(10);

  explicit RivuHostToolchain(RivuPlatformCommandRunner& runner);

  // The absolute path of an executable for `tool`. Throws RivuPlatformFoundationException
  // "host_toolchain_unavailable", or PlatformStateError when `cancellation` stopped the
  // login-shell discovery (the only step it stops).
  QCoro::Task<std::string> resolve(std::optional<Future<void>> cancellation, std::string tool,
                                   std::string projectDirectory) const;

  // {"PATH": the executable's folder, the application's PATH folders, then the fixed folders}.
  std::map<std::string, std::string> commandEnvironment(std::string_view executable) const;

  // A regular file (links followed) with any execute bit set.
  static QCoro::Task<bool> isExecutable(std::string path);
  static bool isExecutableNow(const std::string& path);

  // The application's PATH entries that are not blank and absolute, in order and unchanged.
  static std::vector<std::string> pathDirectories();

  // The project folder in absolute form, then its ancestors up to the first one holding ".git"
  // (or the file-system root).
  static std::vector<std::string> projectDirectories(std::string_view projectDirectory);

  static RivuPlatformFoundationException unavailable(std::string_view tool,
                                                     std::string_view projectDirectory);

 private:
  RivuPlatformCommandRunner& m_runner;
};

}  // namespace trevix
