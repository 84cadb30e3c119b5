#pragma once

#include "base/enum_names.h"
#include "shell/auth/auth_status.h"

#include <array>
#include <string_view>

namespace trevix {

// What the main window shows below its frame.
enum class LaunchScreen {
  signIn,       // the sign-in page
  loading,      // the account graph is being built
  failure,      // the account graph could not be built: its text, retry and sign-out
  hostEntry,    // the host entry page
  projectGate,  // the workspace inside the selected project's repository gate
  workspace,    // the workspace shell
};

template <>
struct EnumNames<LaunchScreen> {
  static constexpr std::string_view type = "LaunchScreen";
  static constexpr std::array<std::string_view, 6> names = {
      "signIn", "loading", "failure", "hostEntry", "projectGate", "workspace"};
};

// What the launch containers read to choose a screen.
struct LaunchInputs {
  AuthStatus state = AuthStatus::authentication;
  bool hasBindings = false;
  bool hasFailure = false;
  bool needsHostChoice = false;
  bool hasBackendProject = false;
};

// The sign-in page for `authentication`; for `setup` and `workspace` alike the account scope:
// its loader or failure until the graph exists, then the host gate, then the project gate.
LaunchScreen launchScreenOf(const LaunchInputs& inputs);

}  // namespace trevix
