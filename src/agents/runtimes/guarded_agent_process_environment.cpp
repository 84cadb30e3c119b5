/*
 * Reads the process's environment block into a map and derives reduced copies of it for child
 * processes. The worker's copy starts from the agent's copy, so the PATH cleaning and the two
 * blanked variables apply to both. The map passed in is left unchanged.
 */
#include "agents/runtimes/guarded_agent_process_environment.h"

#include "base/text.h"

#include <string_view>

extern char** environ;

namespace trevix {

namespace {
constexpr const char* kGuardVariable = "TREVIX_RIVU_GIT_GUARD_DIR";
constexpr const char* kPreviewVariable = "TREVIX_RIVU_AGENT_PREVIEW_REQUIRED";
}  // namespace

ProcessEnvironment currentProcessEnvironment() {
  ProcessEnvironment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The split is at the first '=', so a value may itself contain '='. For a repeated name,
    // emplace keeps the first entry.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

ProcessEnvironment guardedAgentProcessEnvironment(const ProcessEnvironment& environment) {
  ProcessEnvironment guarded = environment;
  const auto guard = environment.find(kGuardVariable);
  const std::string guardFolder = guard == environment.end() ? "" : text::trim(guard->second);
  if (!guardFolder.empty()) {
    if (const auto path = guarded.find("PATH"); path != guarded.end()) {
      std::string kept;
      // Tells "nothing kept yet" from "an empty entry was kept": ":/bin" stays ":/bin". With the
      // guard folder "/g", "/g:/bin:/g" becomes "/bin".
      bool first = true;
      std::string_view rest = path->second;
      while (true) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (entry != guardFolder) {
          if (!first) kept += ':';
          kept += entry;
          first = false;
        }
        // Must come before the step forward: npos + 1 wraps to 0 and the loop would never end.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
      path->second = kept;
    }
  }
  // Written even when the input lacks them, so both names are present in the result.
  guarded[kGuardVariable] = "";
  guarded[kPreviewVariable] = "";
  return guarded;
}

ProcessEnvironment guardedWorkerProcessEnvironment(const ProcessEnvironment& environment) {
  ProcessEnvironment guarded = guardedAgentProcessEnvironment(environment);
  std::erase_if(guarded, [](const auto& entry) {
    const std::string& name = entry.first;
    // Tested first, because both names also match the "TREVIX_RIVU_" prefix below and would be
    // dropped.
    if (name == kGuardVariable || name == kPreviewVariable) return false;
    for (const std::string_view exact :
         {"GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GH_TOKEN", "GITHUB_TOKEN",
          "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "DBUS_SESSION_BUS_ADDRESS",
          "GNOME_KEYRING_CONTROL"}) {
      if (name == exact) return true;
    }
    for (const std::string_view prefix : {"TREVIX_RIVU_", "GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"}) {
      if (name.starts_with(prefix)) return true;
    }
    return false;
  });
  return guarded;
}

ProcessEnvironment guardedAgentProcessEnvironment() {
  return guardedAgentProcessEnvironment(currentProcessEnvironment());
}

}  // namespace trevix
