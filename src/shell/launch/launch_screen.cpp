/*
 * Picks the screen by the first test that matches: a missing session outranks everything, and
 * built bindings outrank a failure.
 */
#include "shell/launch/launch_screen.h"

namespace trevix {

LaunchScreen launchScreenOf(const LaunchInputs& inputs) {
  if (inputs.state == AuthStatus::authentication) return LaunchScreen::signIn;
  if (!inputs.hasBindings) return inputs.hasFailure ? LaunchScreen::failure : LaunchScreen::loading;
  if (inputs.needsHostChoice) return LaunchScreen::hostEntry;
  return inputs.hasBackendProject ? LaunchScreen::projectGate : LaunchScreen::workspace;
}

}  // namespace trevix
