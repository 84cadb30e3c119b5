#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Where the application keeps its files. All three are absolute, normalised paths.
struct RivuManagedPaths {
  std::string applicationSupportDirectory;  // durable data
  std::string cacheDirectory;               // rebuildable data
  std::string hostRuntimeDirectory;         // scratch space of one launch
};

// The managed roots in force for this host, each an override or the platform's location,
// validated under its label; `home` is validated first.
struct ManagedRoots {
  std::string home;
  std::string applicationSupportDirectory;
  std::string cacheDirectory;
  std::string hostRuntimeDirectory;  // without the launch's host and session folders
};

class RivuManagedPathPolicy {
 public:
  RivuManagedPathPolicy() = delete;

  // What the locations of one launch are derived from.
  struct Inputs {
    std::string homeDirectory;
    std::string systemTemporaryDirectory;
    std::string hostId;
    std::string sessionId;
    std::optional<std::string> xdgDataHome;   // read by resolveXdg only
    std::optional<std::string> xdgCacheHome;  // read by resolveXdg only
  };

  // The macOS locations; environment variables play no part.
  static RivuManagedPaths resolveMacOs(const Inputs& inputs);
  static std::string resolveMacOsApplicationSupportDirectory(std::string_view homeDirectory);
  static std::string resolveMacOsCacheDirectory(std::string_view homeDirectory);

  // The XDG equivalents: $XDG_DATA_HOME and $XDG_CACHE_HOME when absolute, else ~/.local/share
  // and ~/.cache, each with a "Trevix Rivu" folder.
  static RivuManagedPaths resolveXdg(const Inputs& inputs);

  // The one place that decides the roots from the application's environment: the
  // TREVIX_RIVU_* overrides first, then the macOS locations on macOS and the XDG ones elsewhere.
  static ManagedRoots resolveRoots();

  // resolveRoots(), with the launch's own scratch folder below the runtime root.
  static RivuManagedPaths resolveForLaunch(std::string_view hostId, std::string_view sessionId);
};

// The application's environment variable, or nothing when unset.
std::optional<std::string> hostEnvironmentVariable(const char* name);

// $TMPDIR when set and not blank, else "/tmp".
std::string systemTemporaryDirectory();

}  // namespace trevix
