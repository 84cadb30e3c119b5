#pragma once

// The rules that turn a declared browser surface into what its runtime is launched and shown
// with: the runtime's loopback address and port, the readiness address, the command line, the
// child's environment, the working folder and the window's address and presentation. Pure
// decisions over the surface and the run, made before anything starts, so that a wrong
// declaration fails as a setup problem with a sentence the user can act on. Only picking a free
// port touches the system (a socket bound and closed at once).

#include "base/value_fwd.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct RivuPreviewSurface;
struct RuntimeAdapterContext;

// The application's own value of an environment variable, or nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

using EnvironmentMap = std::map<std::string, std::string>;

class WebRuntimeLaunchSettings {
 public:
  static constexpr const char* kWebKey = "web";
  static constexpr const char* kAppWebKey = "flutterWeb";
  static constexpr const char* kAppWebTool = "flutter";
  // The declared variables a repository may never be handed, whatever it declares: this
  // program's own configuration and credentials (the code host's key and app among them).
  static constexpr std::string_view kWithheldPrefix = "TREVIX_RIVU_";

  // The configuration entry, or null when it is absent or JSON null.
  static const Value* configurationValue(const RivuPreviewSurface& surface, std::string_view key);
  static bool isAppWeb(const RivuPreviewSurface& surface);

  // "localUrl"; for the toolkit's web build without one "http://127.0.0.1". Fails with
  // "web_local_url_invalid" for a value that is not an http(s) URL with a host.
  static std::string resolveLocalUri(const RivuPreviewSurface& surface);
  // "readinessUrl", else the local URL; "web_readiness_url_invalid" like the above.
  static std::string resolveReadyUri(const RivuPreviewSurface& surface);
  static bool usesDynamicPort(const RivuPreviewSurface& surface, const std::string& localUri);
  // The local URL, on a port the system just handed out when the port is dynamic.
  static std::string resolveRuntimeLocalUri(const RivuPreviewSurface& surface);
  // The readiness address's path and query on the runtime's own address (which honours a
  // dynamic port); the runtime address itself when the readiness URL does not parse.
  static std::string runtimeReadyUri(const RivuPreviewSurface& surface,
                                     const std::string& runtimeUri);

  // The declared arguments with their placeholders filled, or the toolkit's default command
  // line; "web_arguments_invalid" for anything but a list of texts.
  static std::vector<std::string> resolveArguments(const RivuPreviewSurface& surface,
                                                   const std::string& runtimeUri);
  // What a run's command gets besides its environment: the runtime address's host, port and
  // origin, and for the toolkit's build the two analytics switches. Its preparation gets none.
  static EnvironmentMap runtimeAdditions(const RivuPreviewSurface& surface,
                                         const std::string& runtimeUri);
  // The child's whole environment, later entries replacing earlier ones: the application's
  // values of the allow-listed variables, `commandEnvironment` (PATH), the declared variables
  // (never a withheld one) and the additions. Nothing else of the application's passes.
  static EnvironmentMap childEnvironment(const EnvironmentMap& declared,
                                         const EnvironmentMap& commandEnvironment,
                                         const EnvironmentMap& additions,
                                         const EnvironmentLookup& application);
  static const std::vector<std::string>& inheritedVariables();
  static bool isWithheldVariable(std::string_view name);

  // "web_loopback_url_required" ("The web preview <label> must use localhost or a loopback
  // IP.") unless the host is localhost or a loopback literal, without user information or
  // fragment.
  static void requireLoopbackUri(const std::string& uri, const std::string& label);
  // The address the window opens: the gateway's, else the runtime's, else the handle's, with
  // the organization and project as query parameters for the toolkit's build.
  static std::string previewClientUri(const RuntimeAdapterContext& context,
                                      const std::optional<std::string>& gatewayUri,
                                      const std::string& runtimeUri,
                                      const std::string& handleUri);
  // "phone" (phone, mobile) or "desktop"; `value` null takes the fallback; anything else fails
  // with "web_preview_presentation_invalid".
  static std::string resolveWindowPresentation(const Value* value, const std::string& fallback);

  // The trimmed "developmentExecutable" (the toolkit's tool by default for its build); fails
  // with "web_command_missing" when there is none.
  static std::string developmentCommand(const RivuPreviewSurface& surface);
  // The surface root below `base` (links resolved); "web_root_path_unsafe" for a root that
  // leaves it or names ".git" or ".trevix", "web_root_path_unavailable" for a missing one.
  static std::string resolveWorkingDirectoryIn(const std::string& base,
                                               const RivuPreviewSurface& surface);
  static bool containsTrevixMetadata(std::string_view path);
};

}  // namespace trevix
