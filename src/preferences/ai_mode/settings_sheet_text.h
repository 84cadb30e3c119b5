#pragma once

// The texts of the composer's AI mode sheet that depend on the backends: the notice about the
// backend that will run, the reserve warning, a backend's label and a reset time.

#include "agents/runtimes/agent_backend_usage.h"
#include "quilm/text/string_value.h"

#include <optional>
#include <string>

namespace trevix {

struct SettingsSheetText {
  // None without both backends; another backend runs than was asked for; or the backend is not
  // ready.
  static std::optional<StringValue> providerNotice(const std::optional<std::string>& selected,
                                                   bool selectedKnownUnavailable,
                                                   const std::optional<std::string>& requested);
  // Claude Rivu's label for "claude" (normalised), Codex's for anything else.
  static StringValue backendLabel(const std::string& backend);
  // The warning of a backend drawing on its reserve; none without usage or headroom.
  static std::optional<StringValue> reserveWarning(const std::optional<AgentBackendUsage>& usage);
  // The local time on a 12-hour clock ("1:05 PM"); none when the text does not read as a time.
  static std::optional<std::string> resetTime(const std::optional<std::string>& iso8601);
  // The benefit line of a stop: 0 fastest .. 3 smarter, any other smartest.
  static StringValue benefit(int presetIndex);
};

}  // namespace trevix
