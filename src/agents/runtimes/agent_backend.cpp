/*
 * Reduces loosely typed backend names to one of two identifiers, with Codex as the fallback, and
 * gives install failures a stable text form.
 */
#include "agents/runtimes/agent_backend.h"

#include "base/text.h"

namespace trevix {

std::string AgentBackend::normalized(std::string_view value) {
  const std::string backend = text::toLower(text::trim(value));
  return backend == kClaude ? kClaude : kCodex;
}

std::string AgentBackend::normalized(const Value& value) {
  if (value.is_null()) return kCodex;
  // Text is taken raw because dump() would put quotes around it, and a quoted "claude" would match
  // nothing and become "codex".
  if (value.is_string()) return normalized(std::string_view(value.get_ref<const std::string&>()));
  return normalized(std::string_view(value.dump()));
}

std::string toString(AgentBackendInstallFailure failure) {
  switch (failure) {
    case AgentBackendInstallFailure::downloadFailed:
      return "AgentBackendInstallFailure.downloadFailed";
    case AgentBackendInstallFailure::installationFailed:
      return "AgentBackendInstallFailure.installationFailed";
    case AgentBackendInstallFailure::timedOut:
      return "AgentBackendInstallFailure.timedOut";
    case AgentBackendInstallFailure::verificationFailed:
      return "AgentBackendInstallFailure.verificationFailed";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // about an unhandled one.
  return "AgentBackendInstallFailure.unknown";
}

}  // namespace trevix
