#pragma once

#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Backend identifiers, walked in this order wherever all backends are walked.
class AgentBackend {
 public:
  static constexpr const char* kCodex = "codex";
  static constexpr const char* kClaude = "claude";

  // The value's text form trimmed and lower-cased when it is "codex" or "claude"; anything else,
  // absent and empty included, is "codex".
  static std::string normalized(const Value& value);
  static std::string normalized(std::string_view value);
};

enum class AgentBackendInstallFailure {
  downloadFailed,
  installationFailed,
  timedOut,
  verificationFailed
};

// "AgentBackendInstallFailure.<name>".
std::string toString(AgentBackendInstallFailure failure);

// One backend on one machine or host. Ready when installed and signed in.
struct AgentBackendStatus {
  std::string backend;
  bool installed = false;
  bool signedIn = false;
  std::optional<AgentBackendInstallFailure> installFailure;

  static AgentBackendStatus ready(std::string backend) {
    return {std::move(backend), true, true, {}};
  }
  static AgentBackendStatus unavailable(std::string backend) {
    return {std::move(backend), false, false, {}};
  }
  bool isReady() const { return installed && signedIn; }
  friend bool operator==(const AgentBackendStatus&, const AgentBackendStatus&) = default;
};

// Built from the update service's status only when its current version is not blank.
struct AgentInstalledVersion {
  std::string version;
  std::string buildNumber;
  std::string channel;
};

}  // namespace trevix
